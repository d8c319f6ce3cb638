// Run-time defaults of the sanitizers, linked into every test and fuzz binary of a sanitizer build:
// the first report stops the process (so it fails its test), leaks are reported at exit, and stack
// use after return is checked. The ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS variables still
// override any of them for one run.

#define TARVEX_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used))

TARVEX_SANITIZER_HOOK const char *__asan_default_options()
{
    return "detect_leaks=1:abort_on_error=1:strict_string_checks=1:"
           "detect_stack_use_after_return=1";
}

TARVEX_SANITIZER_HOOK const char *__ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}

TARVEX_SANITIZER_HOOK const char *__tsan_default_options()
{
    return "halt_on_error=1:second_deadlock_stack=1";
}

// The half-open tests read the socket options of the library's own connections through a
// duplicate of their descriptors. The library closes its descriptor later, on an io thread, after
// its peer went away: an order through the kernel that ThreadSanitizer cannot see, so it would
// take the duplicate and the close for a race on the descriptor.
TARVEX_SANITIZER_HOOK const char *__tsan_default_suppressions()
{
    return "race:DuplicateDescriptorOfSocket\n";
}
