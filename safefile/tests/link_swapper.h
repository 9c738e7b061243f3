// A hostile process sharing a writer's folder, as a thread: it watches the folder, and the
// folders made in it, and puts a link to a victim file in the place of every file that appears
// there other than the target (in a side folder, a file of the target's name too), by one rename
// of a link made beforehand (the quickest swap there is). For tests of writers that must never
// take such a link for their result.
#ifndef SAFEFILE_TESTS_LINK_SWAPPER_H
#define SAFEFILE_TESTS_LINK_SWAPPER_H

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <thread>

namespace safefile_test {

class LinkSwapper {
 public:
  // Links are made in `spare`, a folder on the same file system outside the watched one.
  LinkSwapper(std::filesystem::path dir, std::string target, std::filesystem::path victim,
              std::filesystem::path spare)
      : dir_(std::move(dir)),
        target_(std::move(target)),
        victim_(std::move(victim)),
        spare_(std::move(spare)) {
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    folders_[::inotify_add_watch(watch_, dir_.c_str(), IN_CREATE | IN_MOVED_TO)] = dir_;
    thread_ = std::thread([this] { run(); });
  }
  LinkSwapper(LinkSwapper const&) = delete;
  LinkSwapper& operator=(LinkSwapper const&) = delete;
  ~LinkSwapper() {
    stop_ = true;
    thread_.join();
    ::close(watch_);
  }
  int swaps() const { return swaps_; }

 private:
  void swap(std::filesystem::path const& name) {
    std::error_code ignored;
    if (std::filesystem::is_symlink(name, ignored)) return;  // one of ours
    std::filesystem::path link = spare_ / std::to_string(made_++);
    if (::symlink(victim_.c_str(), link.c_str()) != 0) return;
    if (::rename(link.c_str(), name.c_str()) == 0) ++swaps_;
  }
  void run() {
    alignas(inotify_event) char events[4096];
    while (!stop_) {
      pollfd p{watch_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      ssize_t const n = ::read(watch_, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        auto const* e = reinterpret_cast<inotify_event const*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        auto folder = folders_.find(e->wd);
        if (e->len == 0 || folder == folders_.end()) continue;
        std::filesystem::path const name = folder->second / e->name;
        // The target itself is left alone; a file of its name in a side folder is the new file on
        // its way into place, and is swapped like any other.
        if (folder->second == dir_ && name.filename() == target_) continue;
        if (e->mask & IN_ISDIR) {
          folders_[::inotify_add_watch(watch_, name.c_str(), IN_CREATE | IN_MOVED_TO)] = name;
          std::error_code ignored;
          for (auto const& entry : std::filesystem::directory_iterator(name, ignored))
            swap(entry.path());
        } else {
          swap(name);
        }
      }
    }
  }

  std::filesystem::path dir_;
  std::string target_;
  std::filesystem::path victim_, spare_;
  int watch_ = -1;
  std::map<int, std::filesystem::path> folders_;
  unsigned made_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

}  // namespace safefile_test

#endif
