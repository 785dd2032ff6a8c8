#include "bridge/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include "bridge/call_message.hpp"

namespace duskmire::bridge {

TaskGroup::~TaskGroup() { join_all(); }

void TaskGroup::start(std::function<void()> work) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, work = std::move(work), finished] {
    work();
    {
      std::lock_guard lock(mutex_);
      finished->store(true, std::memory_order_release);
    }
    task_finished_.notify_all();
  });
  std::lock_guard lock(mutex_);
  reap_finished();
  tasks_.push_back({std::move(thread), std::move(finished)});
}

void TaskGroup::reap_finished() {
  std::erase_if(tasks_, [](Task& task) {
    if (!task.finished->load(std::memory_order_acquire)) return false;
    task.thread.join();
    return true;
  });
}

void TaskGroup::join_all() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task.thread.join();
}

bool TaskGroup::join_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const auto all_finished = [this] {
    return std::all_of(tasks_.begin(), tasks_.end(),
                       [](const Task& task) { return task.finished->load(std::memory_order_acquire); });
  };
  const bool finished = task_finished_.wait_until(lock, deadline, all_finished);
  reap_finished();
  return finished;
}

Dispatcher::Dispatcher(std::vector<shell::BoundObject> objects, DeliveryQueue& queue,
                       TaskGroup& tasks)
    : objects_(std::move(objects)), queue_(queue), tasks_(tasks) {}

void Dispatcher::receive(std::string_view message, std::string_view secret) {
  auto call = read_call_message(message, secret);
  if (!call) return;

  const shell::BoundMethod* method = nullptr;
  for (const auto& object : objects_) {
    if (object.name != call->object) continue;
    for (const auto& candidate : object.methods) {
      if (candidate.name == call->method) method = &candidate;
    }
  }
  if (method == nullptr) {
    queue_.push_refusal(call->id, "no method " + call->object + "." + call->method);
    return;
  }
  auto decoded = decode_arguments(*call, method->parameter_count);
  if (auto* refusal = std::get_if<Refusal>(&decoded)) {
    queue_.push_refusal(call->id, refusal->reason);
    return;
  }

  tasks_.start([this, method, id = call->id,
                arguments = std::get<std::vector<std::string>>(std::move(decoded))]() mutable {
    // A method that throws ends only its own call: the page's promise is rejected and the
    // window and every other call go on.
    try {
      queue_.push_result(id, method->invoke(std::move(arguments)));
    } catch (const std::exception& fault) {
      queue_.push_refusal(id, std::string("the call failed: ") + fault.what());
    } catch (...) {
      queue_.push_refusal(id, "the call failed");
    }
  });
}

}  // namespace duskmire::bridge
