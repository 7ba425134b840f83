// The address sanitizer's defaults for every fuzz target. Each allocation records the call stack that made
// it (and each release the one that freed it) for a report; at the default depth of 30 frames, unwinding
// and storing those stacks was a tenth of an execution. Five frames name the allocating and releasing
// code; every check is the same. For a finding's full stacks, run its input again with
// ASAN_OPTIONS=malloc_context_size=30 (the environment overrides these defaults).
extern "C" const char* __asan_default_options() {
  return "malloc_context_size=5";
}

// The CPU emulator library of the image engine (PEISIM_FUZZ_IMAGE) keeps one small allocation of its own
// after the engine closes it; nothing of the targets' code is left out.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libunicorn.so\n";
}
