/*
 * Checks how inventory inputs turn into a key: the family and both input maps are written as JSON,
 * the text is hashed, and the hash is spelled in lower-case hex. The earlier tests call the plain
 * functions on inputs built by `inputs`. The last two run the coroutines through run_async against
 * a TestRegistry. They keep the settings object that `add` returns and change it afterwards to
 * bring about resolver errors and a changed configuration.
 */
#include <gtest/gtest.h>

#include "inventory_test_support.hpp"
#include "testing/async_run.hpp"
#include "zelvo/providers/inventory/inventory_identity.hpp"

namespace zelvo::providers {
namespace {

using inventory_test::EntrySettings;
using inventory_test::TestRegistry;
using zelvo_testing::run_async;

// The id comes last and has a default because the key doesn't depend on it.
InventoryIdentityInputs inputs(std::string family, std::map<std::string, std::string> pub,
                               std::map<std::string, std::string> secret = {}, std::string id = "p") {
  return InventoryIdentityInputs{std::move(id), std::move(family), std::move(pub), std::move(secret)};
}

TEST(InventoryIdentity, TextIsCompactOrderedJsonAndTheKeyItsSha256) {
  struct Case {
    InventoryIdentityInputs in;
    std::string text;
    std::string key;
  };
  // The second case gives b before a, yet the text has a first: the maps are ordered by key, so
  // the order of writing can't alter the hash.
  const Case cases[] = {
      {inputs("anthropic", {}), R"({"provider_family":"anthropic","public_inputs":{},"secret_inputs":{}})",
       "4f37a50ccdd1a467d45cf77b0bf7a7a53e18ef4eaec2450ccc5764546726fca4"},
      {inputs("openai", {{"b", "2"}, {"a", "1"}}),
       R"({"provider_family":"openai","public_inputs":{"a":"1","b":"2"},"secret_inputs":{}})",
       "a8a7c4b71337c592723530f82cc8543261bfd88f9f8b87db9a3cc4c252d8b20f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inventory_identity_text(c.in).value(), c.text);
    const auto identity = compute_inventory_key(c.in).value();
    EXPECT_EQ(identity.inventory_key, c.key);
    EXPECT_EQ(identity.provider_id, "p");
    EXPECT_EQ(identity.provider_family, c.in.provider_family);
  }
}

TEST(InventoryIdentity, EscapesOnlyWhatJsonRequires) {
  const auto text = inventory_identity_text(
      inputs("f", {{"Z", "x"}, {"a", std::string("q\"b\\l\nc\x01t\tu\x7f\xc3\xa9")}}, {{"k", "\b\f\r"}}));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::string(R"({"provider_family":"f","public_inputs":{"Z":"x","a":"q\"b\\l\nc\u0001t\tu)") +
                       "\x7f\xc3\xa9" + R"("},"secret_inputs":{"k":"\b\f\r"}})");
}

TEST(InventoryIdentity, TextThatIsNotUtf8CannotBeWritten) {
  // 0xff can't occur in UTF-8, and 0xc3 opens a two-byte sequence that isn't finished. One sits in
  // a public value and the other in a secret's name, so both maps and both positions are covered.
  EXPECT_FALSE(compute_inventory_key(inputs("f", {{"a", "\xff"}})).has_value());
  EXPECT_FALSE(compute_inventory_key(inputs("f", {}, {{"\xc3", "x"}})).has_value());
}

TEST(InventoryIdentity, SecretsDecideTheKeyButTheProviderIdDoesNot) {
  const auto base = compute_inventory_key(inputs("openai", {{"host", "h"}}, {{"api_key", "one"}}, "a")).value();
  const auto other_secret = compute_inventory_key(inputs("openai", {{"host", "h"}}, {{"api_key", "two"}}, "a")).value();
  const auto other_id = compute_inventory_key(inputs("openai", {{"host", "h"}}, {{"api_key", "one"}}, "b")).value();
  const auto other_family = compute_inventory_key(inputs("azure", {{"host", "h"}}, {{"api_key", "one"}}, "a")).value();
  EXPECT_NE(base.inventory_key, other_secret.inventory_key);
  EXPECT_EQ(base.inventory_key, other_id.inventory_key);
  EXPECT_NE(base.inventory_key, other_family.inventory_key);
  // SHA-256 gives 32 bytes, hence 64 hex digits.
  EXPECT_EQ(base.inventory_key.size(), 64U);
  EXPECT_EQ(base.inventory_key.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(InventoryIdentity, HexIsLowerCaseHighNibbleFirst) {
  std::array<unsigned char, 32> bytes{};
  bytes[0] = 0xAB;
  bytes[1] = 0x0F;
  bytes[31] = 0xF0;
  const auto hex = hex_lower(bytes);
  // Bytes 2 to 30 are 29 zero bytes, so 58 zeros: 4 + 58 + 2 = 64 digits. The 0x0F shows that a
  // leading zero digit is kept.
  EXPECT_EQ(hex, "ab0f" + std::string(58, '0') + "f0");
}

TEST(InventoryIdentity, DefaultInputsUseTheCanonicalFamily) {
  const auto xai = default_identity_inputs("xai");
  EXPECT_EQ(xai.provider_id, "xai");
  EXPECT_EQ(xai.provider_family, "x-ai");
  EXPECT_TRUE(xai.public_inputs.empty());
  EXPECT_TRUE(xai.secret_inputs.empty());
  // A name without a canonical spelling serves as its own family.
  EXPECT_EQ(default_identity_inputs("house").provider_family, "house");
}

TEST(InventoryIdentity, InputsComeFromTheEntryResolver) {
  TestRegistry reg;
  auto settings = reg.add("alpha", EntrySettings{.family = "fam", .public_inputs = {{"host", "h"}}});
  const auto found = run_async(provider_identity_inputs(reg.handle(), "alpha"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (InventoryIdentityInputs{"alpha", "fam", {{"host", "h"}}, {}}));

  // Lookup is case-sensitive, and the error repeats the id as it was asked for.
  EXPECT_EQ(run_async(provider_identity_inputs(reg.handle(), "Alpha")).error(), "Unknown provider: Alpha");
  // Changed after registration and still seen, because the resolver reads the shared settings at
  // each call.
  settings->resolver_error = "cannot read the settings";
  EXPECT_EQ(run_async(provider_identity_inputs(reg.handle(), "alpha")).error(), "cannot read the settings");
}

TEST(InventoryIdentity, CheckFailsOnceTheConfigurationChanged) {
  TestRegistry reg;
  auto settings = reg.add("alpha", EntrySettings{.secret_inputs = {{"api_key", "first"}}});
  const auto planned = compute_inventory_key(run_async(provider_identity_inputs(reg.handle(), "alpha")).value()).value();
  EXPECT_TRUE(run_async(inventory_check_identity(reg.handle(), "alpha", planned)).has_value());

  settings->secret_inputs["api_key"] = "second";
  EXPECT_EQ(run_async(inventory_check_identity(reg.handle(), "alpha", planned)).error(), kIdentityChanged);
  // Puts the key back to the planned one, so that in the next check the provider id alone differs.
  // The id isn't part of the hash, so comparing keys would miss this.
  settings->secret_inputs["api_key"] = "first";
  auto renamed = planned;
  renamed.provider_id = "beta";
  EXPECT_EQ(run_async(inventory_check_identity(reg.handle(), "alpha", renamed)).error(), kIdentityChanged);
  // A failed lookup or resolver keeps its own message instead of being reported as a changed
  // identity.
  EXPECT_EQ(run_async(inventory_check_identity(reg.handle(), "gamma", planned)).error(), "Unknown provider: gamma");
  settings->resolver_error = "no endpoint";
  EXPECT_EQ(run_async(inventory_check_identity(reg.handle(), "alpha", planned)).error(), "no endpoint");
}

}  // namespace
}  // namespace zelvo::providers
