// A server with the integrations service attached, its secrets in memory.
#pragma once

#include <memory>

#include "integrations/service.h"
#include "server_fixture.h"
#include "tests/support/memory_secrets.h"

namespace kiv::api::testing_api {

class IntegratedServerTest : public ServerTest {
 protected:
  // Settings of the service before the server takes it: the addresses of
  // the fake outside services, for one.
  virtual void configure(integrations::Service&) {}

  void SetUp() override {
    ServerTest::SetUp();
    before_listen = [this](Server& s) {
      auto i = integrations::Service::New(data.string(), secrets, *vault, mgr.get());
      ASSERT_TRUE(i) << i.error().message();
      integ = std::move(*i);
      configure(*integ);
      s.Integrate(*integ);
    };
    start();
  }
  void TearDown() override {
    ServerTest::TearDown();
    integ.reset();
  }

  kiv::testing::MemorySecrets secrets;
  std::unique_ptr<integrations::Service> integ;
};

}  // namespace kiv::api::testing_api
