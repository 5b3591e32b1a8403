#pragma once
// Lock annotations that Clang checks at compile time (-Wthread-safety): which mutex guards a
// member, which a function expects held or takes, and in which order mutexes are taken. They
// document the locking rules where they apply and let a Clang build refuse code that breaks them.
// Other compilers see nothing: every macro expands to nothing there.
//
// The standard mutexes carry no such annotations; use zorv::Mutex and zorv::SharedMutex with
// their scoped locks (base/mutex.h) for everything annotated here.

#if defined(__clang__)
#define ZORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZORV_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are capabilities (mutexes) named `x` in the diagnostics.
#define CAPABILITY(x) ZORV_THREAD_ANNOTATION(capability(x))
// On a class: a lock that holds its mutex for as long as the object lives.
#define SCOPED_CAPABILITY ZORV_THREAD_ANNOTATION(scoped_lockable)

// On a member: read it only while holding `x` (shared or exclusive), change it only while holding
// `x` exclusively.
#define GUARDED_BY(x) ZORV_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: the same for what it points to; the pointer itself is free.
#define PT_GUARDED_BY(x) ZORV_THREAD_ANNOTATION(pt_guarded_by(x))

// On a mutex member: the order in which it is taken with the others named.
#define ACQUIRED_BEFORE(...) ZORV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZORV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller holds these, exclusively or at least shared.
#define REQUIRES(...) ZORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZORV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// On a function: it takes these (exclusively or shared) and returns holding them; without an
// argument, on a member function of a mutex or a scoped lock, the object itself.
#define ACQUIRE(...) ZORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZORV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// On a function: it gives these up (held exclusively, shared, or either).
#define RELEASE(...) ZORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZORV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function: it tries to take these and returns `result` (the first argument) on success.
#define TRY_ACQUIRE(...) ZORV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ZORV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// On a function: the caller must not hold these (it takes them itself).
#define EXCLUDES(...) ZORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: returns holding nothing new, but the caller may take it that `x` is held.
#define ASSERT_CAPABILITY(x) ZORV_THREAD_ANNOTATION(assert_capability(x))
// On a function: the mutex it returns is `x`, so that a lock taken through it counts as `x`.
#define RETURN_CAPABILITY(x) ZORV_THREAD_ANNOTATION(lock_returned(x))

// On a function: its body is not checked. For the few places whose locking the analysis cannot
// follow; each says why.
#define NO_THREAD_SAFETY_ANALYSIS ZORV_THREAD_ANNOTATION(no_thread_safety_analysis)
