// A module whose export the Wine test hooks; the probe delay-loads it.
__declspec(dllexport) int interceptLibValue(void) { return 1; }
