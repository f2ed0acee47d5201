// Clang thread-safety annotations; they document lock discipline, are checked
// by clang's -Wthread-safety, and compile to nothing under other compilers.
// Use them with the lock types of base/mutex.h.
#pragma once

#if defined(__clang__)
#define ZT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZT_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ZT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ZT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZT_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ZT_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZT_THREAD_ANNOTATION(no_thread_safety_analysis)
