#pragma once
// Clients of the fake world for the session slot's tests, made and counted by one maker: each
// has a life that is marked dead as the client is destroyed (so the world catches a call made
// for it afterwards), and gone counts those destroyed.

#include <atomic>
#include <memory>
#include <string>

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
      ++gone_;
    });
  }

  int made() const { return made_; }
  int gone() const { return gone_; }

 private:
  fake::World& world_;
  std::atomic<int> made_{0};
  std::atomic<int> gone_{0};
};
