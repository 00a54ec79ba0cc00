#include "base/task_group.h"

#include <vector>

void TaskGroup::run(std::function<void(std::stop_token)> task) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  reapLocked();
  std::stop_token stop = stop_.get_token();
  tasks_.push_back(Task{std::thread([task = std::move(task), stop, finished]() mutable {
                          task(stop);
                          task = nullptr;  // what it holds goes on this thread too
                          *finished = true;
                        }),
                        finished});
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // A finished thread has only its return left to run: joining it is immediate.
    if (*it->finished && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::stopAndJoin() {
  for (;;) {
    std::list<Task> taken;
    {
      std::lock_guard lock(mu_);
      stop_.request_stop();
      taken.swap(tasks_);
    }
    if (taken.empty()) return;
    for (Task& t : taken) t.thread.join();
  }
}
