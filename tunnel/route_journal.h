#pragma once
// The journal of host routes this client has added outside the tunnel. It is written ahead: an
// address is recorded before its route is added and dropped after the route is deleted, so
// whatever moment a run ends at, every route of ours is listed (a listed route that was never
// added is harmless: deleting it is a no-op). It outlives the process, so the next start can
// remove what a run that ended without tearing down left behind (HostNetwork::cleanupStale).

#include <algorithm>
#include <string>
#include <vector>

#include "base/error.h"

// How a record that a host change depends on reads when the data folder will not take it (read
// only, full, not there): "无法写入数据目录 <folder>: <cause>", of kind NotJournaled. The change is
// then not made.
inline Error dataFolderError(const std::string& folder, const Error& cause) {
  return Error::wrap("无法写入数据目录 " + folder + ": ", cause).mark(ErrorKind::NotJournaled);
}

class RouteJournal {
 public:
  virtual ~RouteJournal() = default;
  // The recorded addresses in the order they were recorded; empty when nothing is recorded or
  // the record cannot be read.
  virtual std::vector<std::string> list() = 0;
  // Records address unless it is already listed; once it returns the record survives the
  // process being killed (not a power loss, which takes the routes with it). Fails when it
  // cannot be recorded (dataFolderError for the file journal); nothing is recorded then.
  virtual Error remember(const std::string& address) = 0;
  // Drops every entry equal to address. Failures are ignored.
  virtual void forget(const std::string& address) = 0;
  // Drops the whole record. Failures are ignored.
  virtual void clear() = 0;
};

// A journal that lives only as long as the process: for tests, and for callers that have no
// place to keep one.
class MemoryRouteJournal : public RouteJournal {
 public:
  std::vector<std::string> list() override { return entries_; }
  Error remember(const std::string& address) override {
    if (std::find(entries_.begin(), entries_.end(), address) == entries_.end())
      entries_.push_back(address);
    return {};
  }
  void forget(const std::string& address) override { std::erase(entries_, address); }
  void clear() override { entries_.clear(); }

 private:
  std::vector<std::string> entries_;
};
