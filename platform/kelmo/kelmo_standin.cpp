// Stand-in for the accelerator's driver library. The core library needs it at
// load time only and calls none of its functions; one symbol keeps the linker
// from producing an empty object.
extern "C" int kelmoStandInVersion(void) { return 1; }
