// Runs the page's calls: each accepted call on a task of its own, its result into the delivery
// queue. Lives on the window thread; the tasks it starts never touch it except through the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/delivery_queue.hpp"
#include "shell/shell.hpp"

namespace duskmire::bridge {

// Threads started for calls and the start-up hook, joined before the shell returns: a thread
// left running past main would race the process's static destructors.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  void start(std::function<void()> work);
  void join_all();
  // Joins every task that has finished by `deadline`; true when none is left running.
  [[nodiscard]] bool join_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reap_finished();

  std::mutex mutex_;
  std::condition_variable task_finished_;
  std::vector<Task> tasks_;
};

class Dispatcher {
 public:
  Dispatcher(std::vector<shell::BoundObject> objects, DeliveryQueue& queue, TaskGroup& tasks);

  // One message from the page. Messages that do not carry `secret` are dropped unanswered.
  void receive(std::string_view message, std::string_view secret);

  const std::vector<shell::BoundObject>& objects() const { return objects_; }

 private:
  std::vector<shell::BoundObject> objects_;
  DeliveryQueue& queue_;
  TaskGroup& tasks_;
};

}  // namespace duskmire::bridge
