// Work shared by a few threads, the calling one among them: hashing a client is bound by the
// processor while the disk keeps up, so each core takes a share.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace duskmire::update {

// Runs work(0) to work(count - 1) at once, work(0) on the calling thread, and returns when every
// one has returned. A share for which no thread can be had (the system is out of them) runs on the
// calling thread after its own: the work gets done all the same, less of it at once.
template <class Work>
void run_workers(std::size_t count, const Work& work) {
  std::vector<std::jthread> helpers;
  std::size_t started = 1;
  for (; started < count; ++started) {
    try {
      helpers.emplace_back([&work, share = started] { work(share); });
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
  for (std::size_t rest = started; rest < count; ++rest) work(rest);
}  // the helpers are joined as they go

}  // namespace duskmire::update
