#pragma once
// The journal of host routes this client has added outside the tunnel: every address whose
// route was added and not yet deleted. It outlives the process, so the next start can remove
// what a run that ended without tearing down left behind (HostNetwork::cleanupStale).

#include <algorithm>
#include <string>
#include <vector>

class RouteJournal {
 public:
  virtual ~RouteJournal() = default;
  // The recorded addresses in the order they were recorded; empty when nothing is recorded or
  // the record cannot be read.
  virtual std::vector<std::string> list() = 0;
  // Records address unless it is already listed. Failures are ignored.
  virtual void remember(const std::string& address) = 0;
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
  void remember(const std::string& address) override {
    if (std::find(entries_.begin(), entries_.end(), address) == entries_.end())
      entries_.push_back(address);
  }
  void forget(const std::string& address) override { std::erase(entries_, address); }
  void clear() override { entries_.clear(); }

 private:
  std::vector<std::string> entries_;
};
