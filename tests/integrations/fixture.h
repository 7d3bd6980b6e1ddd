// A Service over a temporary data folder and vault, an in-memory secret
// store, a settable clock and the fake Google.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "integrations/service.h"
#include "tests/support/fake_google.h"
#include "tests/support/memory_secrets.h"
#include "tests/support/temp_dir.h"
#include "vault/vault.h"

namespace kiv::integrations {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data());
    auto v = vault::Vault::Open((dir.path / "notes").string(), data() + "/index.db", nullptr);
    ASSERT_TRUE(v) << v.error().message();
    vault = std::move(*v);
    open();
  }
  void TearDown() override {
    svc.reset();
    if (vault) (void)vault->Close();
  }
  // (Re)builds the service from what is on disk.
  void open() {
    svc.reset();
    auto s = Service::New(data(), secrets, *vault, nullptr);
    ASSERT_TRUE(s) << s.error().message();
    svc = std::move(*s);
    svc->GoogleAPI = google.base();
    svc->SetGoogleOAuth(google.base());
    svc->Redirect = "http://127.0.0.1:47600/v1/drive/callback";
    svc->Now = [this] { return now; };
  }
  std::string data() const { return (dir.path / "data").string(); }
  // Connect and callback as the browser would; the callback's result.
  base::Status signIn(const std::string& id = "cid", const std::string& secret = "csecret") {
    auto url = svc->ConnectDrive(id, secret);
    if (!url) return std::unexpected(url.error());
    auto q = kiv::testing::form_values(url->substr(url->find('?') + 1));
    Query cb{{"state", {q["state"]}}, {"code", {"the-code"}}};
    return svc->DriveCallback(cb);
  }

  kiv::testing::TempDir dir{"kiv-integ"};
  kiv::testing::MemorySecrets secrets;
  kiv::testing::FakeGoogle google;
  std::unique_ptr<vault::Vault> vault;
  std::unique_ptr<Service> svc;
  int64_t now = 1'800'000'000'000;
};

}  // namespace kiv::integrations
