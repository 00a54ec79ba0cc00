#pragma once
// Clients of the fake world for the session slot's tests, made and counted by one maker: each
// has a life that is marked dead as the client is destroyed (so the world catches a call made
// for it afterwards), and gone counts those destroyed, noting the threads they went on.

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "session/client.h"
#include "tests/unit/session/fake_world.h"

class SlotClients {
 public:
  explicit SlotClients(fake::World& world) : world_(world) {}

  // A new idle client for the city, as the window makes one.
  std::shared_ptr<Client> make(const std::string& city = "") {
    auto life = std::make_shared<fake::Life>();
    life->name = strformat("client %d", ++made_);
    std::shared_ptr<Client> client =
        Client::NewClient("https://center.example", true, world_.sink(life), world_.env(life));
    client->SetCity(city);
    Client* raw = client.get();
    // The slot holds this one; the client goes with the last copy of it.
    return std::shared_ptr<Client>(raw, [this, client, life](Client*) mutable {
      client.reset();
      life->dead = true;
      {
        std::lock_guard g(mu_);
        goneOn_.push_back(std::this_thread::get_id());
      }
      ++gone_;
    });
  }

  int made() const { return made_; }
  int gone() const { return gone_; }
  bool wentOn(std::thread::id thread) {
    std::lock_guard g(mu_);
    return std::find(goneOn_.begin(), goneOn_.end(), thread) != goneOn_.end();
  }

 private:
  fake::World& world_;
  std::atomic<int> made_{0};
  std::atomic<int> gone_{0};
  std::mutex mu_;  // guards goneOn_
  std::vector<std::thread::id> goneOn_;
};
