#pragma once
// Background tasks with one owner. Each task runs on a thread of its own and is handed the
// group's stop signal; the owner stops and joins them all (stopAndJoin) before it goes, so no
// task outlives the group and none is ever detached.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { stopAndJoin(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts task on a thread of its own. Also accepted from a task of the group and while the
  // group stops (the task then starts with stop requested): work handed on, such as a value
  // whose release blocks, still runs and is joined. What the task throws ends the process, so
  // a task catches what it can.
  void run(std::function<void(std::stop_token)> task);
  // Requests stop of every task and joins them all, also those started meanwhile. Never call
  // it from a task of the group.
  void stopAndJoin();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // Joins the threads of tasks that have returned. mu_ held.
  void reapLocked();

  std::mutex mu_;  // guards tasks_
  std::stop_source stop_;
  std::list<Task> tasks_;
};
