// The simulation keeps the thread records of every earlier world for good
// (abandoned threads may still wait on them), so a sanitized test run would
// report them as leaks. Only those two allocation sites are excused.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HX_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HX_LSAN 1
#endif

#ifdef HX_LSAN
extern "C" const char* __lsan_default_suppressions() {
  return "leak:sim::Reset\nleak:plat::CreateThread\n";
}
#endif
