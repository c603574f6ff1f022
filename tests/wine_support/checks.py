"""A test's checks, each printed as it is made, the failed ones kept for the
summary and the exit code."""


class Checks:
    def __init__(self, detail_chars=2000):
        self.failures = []
        self.detail_chars = detail_chars

    def check(self, ok, what, *detail):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            self.failures.append(what)
            for d in detail:
                print("     " + repr(d)[:self.detail_chars])

    def exit_code(self):
        """1 after a failed check, 0 otherwise; says which."""
        if self.failures:
            print(f"{len(self.failures)} check(s) failed")
            return 1
        print("all checks passed")
        return 0
