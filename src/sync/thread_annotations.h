#pragma once

// Clang's thread-safety analysis (-Wthread-safety): which lock or which
// thread a field or function belongs to, checked at compile time. Other
// compilers see nothing.
#if defined(__clang__)
#define TAMSEL_TSA(x) __attribute__((x))
#else
#define TAMSEL_TSA(x)
#endif

#define CAPABILITY(x) TAMSEL_TSA(capability(x))
#define SCOPED_CAPABILITY TAMSEL_TSA(scoped_lockable)
#define GUARDED_BY(x) TAMSEL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TAMSEL_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TAMSEL_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TAMSEL_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TAMSEL_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TAMSEL_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TAMSEL_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAMSEL_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAMSEL_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TAMSEL_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TAMSEL_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) TAMSEL_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TAMSEL_TSA(no_thread_safety_analysis)
