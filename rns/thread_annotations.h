// Lock annotations that clang checks (-Wthread-safety); on other compilers they expand to
// nothing.
//
//   rns::Mutex _mutex;                         // guards _queue
//   std::deque<Packet> _queue GUARDED_BY(_mutex);
//   void drain() REQUIRES(_mutex);             // called with _mutex held
//   void push(Packet p) EXCLUDES(_mutex);      // takes _mutex itself
//
// The words are clang's capability attributes under the names Abseil made common:
//   GUARDED_BY(m)       a field read or written only with m held
//   PT_GUARDED_BY(m)    the object a pointer field points to, likewise
//   REQUIRES(m...)      a function called with m held, which still holds it on return
//   REQUIRES_SHARED(m)  the same for a shared (reader) hold
//   EXCLUDES(m...)      a function called without m, usually because it takes m itself
//   ACQUIRE(m...)       a function that takes m and returns holding it (no argument: *this)
//   RELEASE(m...)       a function that releases m (no argument: *this)
//   TRY_ACQUIRE(b, m)   a function that takes m when it returns b
//   ACQUIRED_AFTER(m)   lock order: this mutex is taken only after m ...
//   ACQUIRED_BEFORE(m)  ... or only before m
//   CAPABILITY(name)    a class that is a lock
//   SCOPED_CAPABILITY   a class that holds a lock from construction to destruction
//   RETURN_CAPABILITY(m) a function that returns a reference to the lock m
//   NO_THREAD_SAFETY_ANALYSIS  a function the analysis skips; say why next to it
//
// These are the only macros the project writes (besides include guards), so their names are
// kept short and unprefixed; none of them is defined by a header the project includes.
#ifndef RNS_THREAD_ANNOTATIONS_H_
#define RNS_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define RNS_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define RNS_THREAD_ANNOTATION_(x)
#endif

#define GUARDED_BY(x) RNS_THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) RNS_THREAD_ANNOTATION_(pt_guarded_by(x))
#define REQUIRES(...) RNS_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) RNS_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) RNS_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) RNS_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RNS_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) RNS_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define ACQUIRED_AFTER(...) RNS_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) RNS_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define CAPABILITY(x) RNS_THREAD_ANNOTATION_(capability(x))
#define SCOPED_CAPABILITY RNS_THREAD_ANNOTATION_(scoped_lockable)
#define RETURN_CAPABILITY(x) RNS_THREAD_ANNOTATION_(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS RNS_THREAD_ANNOTATION_(no_thread_safety_analysis)

#endif  // RNS_THREAD_ANNOTATIONS_H_
