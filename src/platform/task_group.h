// Owns background threads: each Spawn starts one; finished ones are joined
// on the next Spawn; JoinAll waits for every one (also those spawned while
// it waits).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tw::platform {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { JoinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Spawn(std::function<void()> fn) {
    ReapFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn = std::move(fn), done] {
      fn();
      done->store(true, std::memory_order_release);
    });
    std::lock_guard lock(mu_);
    tasks_.push_back({std::move(t), std::move(done)});
  }

  void JoinAll() {
    for (;;) {
      std::list<Task> all;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) return;
        all.swap(tasks_);
      }
      for (auto& task : all) task.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void ReapFinished() {
    std::list<Task> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done->load(std::memory_order_acquire)) {
          finished.splice(finished.end(), tasks_, it++);
        } else {
          ++it;
        }
      }
    }
    for (auto& task : finished) task.thread.join();
  }

  std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
};

}  // namespace tw::platform
