// ThreadSanitizer suppressions for reference counts it cannot see, both kept inside uninstrumented
// shared libraries, so the atomic release that orders every use of an object before its deletion
// is invisible and the deletion is reported as a race:
// - Boost.Thread frees a thread's start record (boost::detail::thread_data) after dropping its last
//   reference inside libboost_thread. Every default `.then()` continuation starts such a thread.
// - libstdc++'s std::runtime_error shares its message between copies through a reference count in
//   libstdc++.so; a future rethrows a copy of the stored error, and the original may be freed on
//   another thread after the copy's text was read. jsoncpp's Json::Exception keeps its message
//   the same way.
// Nothing of this library's own code is suppressed.
extern "C" char const* __tsan_default_suppressions() {
  return "race:boost::detail::thread_data\n"
         "race:boost::detail::thread_data_base::~thread_data_base\n"
         "race:std::runtime_error::~runtime_error\n"
         "race:Json::Exception::~Exception\n";
}
