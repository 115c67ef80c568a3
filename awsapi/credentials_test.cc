/*
 * Tests the credential providers: which environment variables the environment provider reads and
 * what its errors say, how the shared-file provider picks a profile and fails, how the chain keeps
 * expiring credentials against a fake clock, and what the default chain reports when every
 * provider fails. Every environment is built with FixedEnv, so the process environment plays no
 * part. The file test writes a real credentials file under a temporary home directory.
 */
#include "awsapi/credentials.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace bw::awsapi {
namespace {

namespace fs = std::filesystem;

// A directory made with mkdtemp and removed, with all it holds, when the object goes out of scope;
// the tests point HOME at it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable buffer,
    // which tmpl.data() provides.
    std::string tmpl = (fs::temp_directory_path() / "awsapi-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  void Write(const std::string& rel, const std::string& text) const {
    // The parent directories are made first, so a relative path like ".aws/credentials" works in a
    // fresh directory. The ofstream is a temporary, so it is flushed and closed at the end of the
    // statement.
    fs::create_directories(fs::path(path_ + "/" + rel).parent_path());
    std::ofstream(path_ + "/" + rel) << text;
  }

 private:
  std::string path_;
};

TEST(EnvProvider, KeysAndTheirAlternativeNames) {
  // Only the alternative names are set here, and all three values are still found.
  auto c = EnvProvider(FixedEnv({{"AWS_ACCESS_KEY", "A"}, {"AWS_SECRET_KEY", "S"}, {"AWS_SESSION_TOKEN", "T"}}))
               .Retrieve();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_key_id, "A");
  EXPECT_EQ(c->secret_access_key, "S");
  EXPECT_EQ(c->session_token, "T");

  // Both access-key names are set here, and AWS_ACCESS_KEY_ID wins over AWS_ACCESS_KEY.
  auto id = EnvProvider(FixedEnv({{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_ACCESS_KEY", "B"}, {"AWS_SECRET_ACCESS_KEY", "S"}}))
                .Retrieve();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->access_key_id, "A");

  auto none = EnvProvider(FixedEnv({{"AWS_SECRET_ACCESS_KEY", "very-secret"}})).Retrieve();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "EnvAccessKeyNotFound: AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in environment");
  auto nosecret = EnvProvider(FixedEnv({{"AWS_ACCESS_KEY_ID", "A"}})).Retrieve();
  ASSERT_FALSE(nosecret);
  // rfind(prefix, 0) == 0 is a starts-with check, so only the code at the front of the message is
  // pinned.
  EXPECT_EQ(nosecret.error().Text().rfind("EnvSecretNotFound: ", 0), 0u);
}

TEST(SharedFileProvider, ProfilesOfTheCredentialsFile) {
  TempDir home;
  // Three profiles: spaces around '=' are optional, "prod" adds a session token, and "half" has no
  // secret.
  home.Write(".aws/credentials",
             "[default]\naws_access_key_id = D\naws_secret_access_key = DS\n"
             "[prod]\naws_access_key_id=P\naws_secret_access_key=PS\naws_session_token=PT\n"
             "[half]\naws_access_key_id=H\n");
  // With no AWS_PROFILE the "default" profile is read, and its missing token comes back as an
  // empty string.
  auto c = SharedFileProvider(FixedEnv({{"HOME", home.path()}})).Retrieve();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->access_key_id, "D");
  EXPECT_EQ(c->session_token, "");

  auto p = SharedFileProvider(FixedEnv({{"HOME", home.path()}, {"AWS_PROFILE", "prod"}})).Retrieve();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->secret_access_key, "PS");
  EXPECT_EQ(p->session_token, "PT");

  auto half = SharedFileProvider(FixedEnv({{"HOME", home.path()}, {"AWS_PROFILE", "half"}})).Retrieve();
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().Text().rfind("SharedCredsSecret: ", 0), 0u);

  // A profile missing from the file and a credentials file that cannot be loaded both carry the
  // SharedCredsLoad code; the rest of the text tells them apart.
  auto missing = SharedFileProvider(FixedEnv({{"HOME", home.path()}, {"AWS_PROFILE", "nope"}})).Retrieve();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("SharedCredsLoad: failed to get profile nope", 0), 0u);

  auto other = SharedFileProvider(FixedEnv({{"HOME", home.path()}, {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"}}))
                   .Retrieve();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text().rfind("SharedCredsLoad: failed to load shared credentials file /nonexistent", 0), 0u);
}

// A provider that counts its calls and hands out credentials expiring at a
// set time.
class CountingProvider final : public CredentialsProvider {
 public:
  explicit CountingProvider(const clock::Clock& clock) : clock_(clock) {}
  // Each call returns a new key id (AKID1, AKID2, ...) that expires one hour after the clock's
  // current time, so the test can tell cached credentials from a new retrieval.
  Result<Credentials> Retrieve() override {
    ++calls;
    Credentials c{"AKID" + std::to_string(calls), "S", "T", true, clock_.Now() + std::chrono::hours(1), "test"};
    return c;
  }
  int calls = 0;

 private:
  const clock::Clock& clock_;
};

TEST(ChainProvider, KeepsExpiringCredentialsUntilFiveMinutesBeforeExpiry) {
  clock::FakeClock clock;
  auto counting = std::make_unique<CountingProvider>(clock);
  CountingProvider* p = counting.get();
  std::vector<std::unique_ptr<CredentialsProvider>> ps;
  // The environment provider sees an empty environment and fails, so the chain falls through to
  // the counting provider.
  ps.push_back(std::make_unique<EnvProvider>(FixedEnv({})));
  ps.push_back(std::move(counting));
  ChainProvider chain(std::move(ps), clock);

  // The credentials expire at 60 min. At 54 min they are 6 min from expiry and are kept. At 55 min
  // they are exactly 5 min away, so they are fetched again, and the counting provider has been
  // called twice.
  EXPECT_EQ(chain.Retrieve()->access_key_id, "AKID1");
  clock.Advance(std::chrono::minutes(54));
  EXPECT_EQ(chain.Retrieve()->access_key_id, "AKID1");
  clock.Advance(std::chrono::minutes(1));
  EXPECT_EQ(chain.Retrieve()->access_key_id, "AKID2");
  EXPECT_EQ(p->calls, 2);
}

TEST(ChainProvider, NoProviderGivesTheCodedError) {
  // Metadata is disabled both in the client and in the chain's environment, and HOME points
  // nowhere, so every provider in the default chain fails without a network call.
  auto imds = std::make_shared<MetadataClient>(FixedEnv({{"AWS_EC2_METADATA_DISABLED", "true"}}));
  auto chain = DefaultCredentialsChain(
      FixedEnv({{"HOME", "/nonexistent"}, {"AWS_SECRET_ACCESS_KEY", "very-secret"}, {"AWS_EC2_METADATA_DISABLED", "true"}}),
      imds, clock::Real());
  auto c = chain->Retrieve();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().ServiceCode(), "NoCredentialProviders");
  // The chain's error lists each provider's failure in order, starting with the environment's. The
  // instance role shows up as EC2RoleRequestError, and the secret set in the environment must not
  // appear in the text.
  EXPECT_EQ(c.error().Text().rfind("NoCredentialProviders: no valid providers in chain (EnvAccessKeyNotFound: ", 0), 0u)
      << c.error().Text();
  EXPECT_NE(c.error().Text().find("EC2RoleRequestError: "), std::string::npos);
  EXPECT_EQ(c.error().Text().find("very-secret"), std::string::npos);
}

}  // namespace
}  // namespace bw::awsapi
