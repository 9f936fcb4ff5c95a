#pragma once
// Declarations for Clang's thread-safety analysis (-Wthread-safety): which
// mutex guards a member, which lock a function needs, what a lock type takes
// and gives back. They expand to nothing under other compilers.

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (base::Mutex).
#define CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
// A type whose object holds a lock for its lifetime (base::MutexLock).
#define SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the named mutex held.
#define GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is used only with the named mutex held.
#define PT_GUARDED_BY(x) QV_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds the named mutexes (exclusively, or at least shared).
#define REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the named mutexes (the function takes them).
#define EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes or gives back the mutexes (no argument: the object itself).
#define ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function the analysis does not follow: its locking is checked by hand.
#define NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)
