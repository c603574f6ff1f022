// https-get: one HTTPS GET through WinHTTP, the system's TLS (SChannel; under
// Wine it runs on GnuTLS, which honours SSLKEYLOGFILE). Certificates are not
// checked: the tests' server is self-signed.
//   https-get HOST PORT PATH    the body goes to standard output
#include <windows.h>
#include <winhttp.h>
#include <stdio.h>
#include <fcntl.h>
#include <io.h>
int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    _setmode(_fileno(stdout), _O_BINARY);
    HINTERNET s = WinHttpOpen(L"https-get", WINHTTP_ACCESS_TYPE_NO_PROXY, NULL, NULL, 0);
    HINTERNET c = s ? WinHttpConnect(s, argv[1], (INTERNET_PORT)_wtoi(argv[2]), 0) : NULL;
    HINTERNET r = c ? WinHttpOpenRequest(c, L"GET", argc > 3 ? argv[3] : L"/", NULL, NULL, NULL, WINHTTP_FLAG_SECURE) : NULL;
    if (!r) { fprintf(stderr, "open failed %lu\n", GetLastError()); return 1; }
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    if (!WinHttpSendRequest(r, NULL, 0, NULL, 0, 0, 0) || !WinHttpReceiveResponse(r, NULL)) { fprintf(stderr, "request failed %lu\n", GetLastError()); return 1; }
    char buf[8192]; DWORD n; size_t total = 0;
    while (WinHttpReadData(r, buf, sizeof buf, &n) && n > 0) { fwrite(buf, 1, n, stdout); total += n; }
    fprintf(stderr, "read %zu bytes\n", total);
    return 0;
}
