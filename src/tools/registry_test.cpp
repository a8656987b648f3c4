/*
 * Checks the registry through its public methods, with small fake tools in place of real ones. The
 * first tests follow revisions through a series of ReplaceOwner calls, then come name clashes,
 * provider definitions and hooks, and last a run with several threads. Tools of one name are told
 * apart by their label, which Description returns, or by an approval identity. The expected
 * revision numbers depend on the order of the calls within a test.
 */
#include "tools/registry.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace lumect::tools {
namespace {

class FakeTool : public Tool {
 public:
  FakeTool(std::string name, std::string label)
      : name_(std::move(name)), label_(std::move(label)) {}
  std::string Description() const override { return label_; }
  std::string Name() const override { return name_; }
  std::vector<Param> Params() const override {
    return {{.Name = "x", .Type = ParamType::String, .Description = "x", .Required = true}};
  }
  base::Result<ResultPtr> Run(const base::Context&, Environment&, const Args&) override {
    return TextOf(label_);
  }

 private:
  std::string name_;
  std::string label_;
};

// A dynamic tool (as plugins and MCP servers contribute) that knows its approval identity.
class IdentityTool : public FakeTool, public ApprovalIdentityTool {
 public:
  // The base class is initialized first, so it copies identity as its label before the member
  // moves it away.
  IdentityTool(std::string name, std::string identity)
      : FakeTool(std::move(name), identity), identity_(std::move(identity)) {}
  std::string ApprovalIdentity() const override { return identity_; }

 private:
  std::string identity_;
};

class SchemaTool : public FakeTool, public InputSchemaTool {
 public:
  // A nullopt schema still makes this an InputSchemaTool, so ToolDefinition yields {} for it and
  // does not fall back to Params.
  SchemaTool(std::string name, std::optional<base::Json> schema)
      : FakeTool(std::move(name), "schema"), schema_(std::move(schema)) {}
  std::optional<base::Json> InputSchema() const override { return schema_; }

 private:
  std::optional<base::Json> schema_;
};

ToolPtr Fake(std::string name, std::string label = "") {
  return std::make_shared<FakeTool>(std::move(name), std::move(label));
}
ToolPtr Ident(std::string name, std::string identity) {
  return std::make_shared<IdentityTool>(std::move(name), std::move(identity));
}

std::vector<std::string> Names(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->Name());
  return out;
}

using Names_ = std::vector<std::string>;

TEST(RegistryTest, RevisionExample) {
  auto r = NewRegistry({});
  ToolPtr a = Ident("a", "a1");
  ToolPtr b = Ident("b", "b1");

  r->ReplaceOwner("mcp", {a, b});
  EXPECT_EQ(r->DynamicChangesSince(0), std::make_pair(std::uint64_t{1}, Names_{"a", "b"}));
  EXPECT_EQ(r->GetWithRevision("a").second, 1u);

  // Only b has a new identity: the revision goes from 1 to 2, b is stamped 2 and a stays at 1.
  // Asking for changes since 1 leaves a out, because a stamp must be greater than the number
  // given.
  r->ReplaceOwner("mcp", {a, Ident("b", "b2")});
  EXPECT_EQ(r->DynamicChangesSince(1), std::make_pair(std::uint64_t{2}, Names_{"b"}));
  EXPECT_EQ(r->GetWithRevision("a").second, 1u);
  EXPECT_EQ(r->GetWithRevision("b").second, 2u);
  EXPECT_TRUE(r->IsCurrentRevision("b", 2));

  // The same identities again change nothing.
  r->ReplaceOwner("mcp", {a, Ident("b", "b2")});
  EXPECT_EQ(r->DynamicChangesSince(2), std::make_pair(std::uint64_t{2}, Names_{}));

  // Removal is a change too: a and b are both stamped 3 although nothing is published any more.
  r->ReplaceOwner("mcp", {});
  EXPECT_EQ(r->DynamicChangesSince(1), std::make_pair(std::uint64_t{3}, Names_{"a", "b"}));
  EXPECT_FALSE(r->IsCurrentRevision("b", 2));
  EXPECT_FALSE(r->IsCurrentRevision("b", 3));  // no longer published
  EXPECT_FALSE(r->IsDynamic("a"));
  EXPECT_TRUE(r->All().empty());
  // The stamp 3 still exists, but an unpublished name answers 0.
  EXPECT_EQ(r->GetWithRevision("b"), std::make_pair(ToolPtr{}, std::uint64_t{0}));
}

// FakeTool has no approval identity, so passing the same pointers again still counts as a
// replacement and moves the revision from 1 to 2.
TEST(RegistryTest, ToolsWithoutIdentityAreStampedOnEveryReplace) {
  auto r = NewRegistry({});
  ToolPtr a = Fake("a");
  ToolPtr b = Fake("b");
  r->ReplaceOwner("mcp", {a, b});
  r->ReplaceOwner("mcp", {a, b});  // the very same values
  EXPECT_EQ(r->DynamicChangesSince(1), std::make_pair(std::uint64_t{2}, Names_{"a", "b"}));

  r->ReplaceOwner("plugins", {Fake("p1"), Fake("p2"), Fake("p3")});
  // rev is 3 here, after two calls for mcp and one for plugins. Emptying plugins changes three
  // names but takes a single revision, hence rev + 1.
  auto [rev, names] = r->DynamicChangesSince(0);
  r->ReplaceOwner("plugins", {});
  EXPECT_EQ(r->DynamicChangesSince(rev), std::make_pair(rev + 1, Names_{"p1", "p2", "p3"}));
}

TEST(RegistryTest, BaseToolsWinAndOwnersSortedLastWins) {
  ToolPtr baseRead = Fake("read_file", "base");
  auto r = NewRegistry({Fake("shell", "first"), baseRead, Fake("shell", "second")});
  EXPECT_EQ(r->Get("shell")->Description(), "second");  // a later base tool of a name wins

  r->ReplaceOwner("mcp", {Fake("read_file", "mcp"), Fake("x", "mcp"), Fake("only_mcp", "mcp")});
  // Within one owner's list the later x wins, because the transform writes the tools in list
  // order.
  r->ReplaceOwner("plugins", {Fake("x", "plugins-1"), Fake("x", "plugins-2")});
  EXPECT_EQ(r->Get("read_file"), baseRead);
  EXPECT_FALSE(r->IsDynamic("read_file"));                // hidden by the base tool
  // ReplaceOwner compares only the owner's old and new sets and does not look at the base, so the
  // hidden read_file gets stamp 1.
  EXPECT_GT(r->GetWithRevision("read_file").second, 0u);  // yet its name was stamped
  EXPECT_EQ(r->Get("x")->Description(), "plugins-2");     // "plugins" sorts after "mcp"
  EXPECT_TRUE(r->IsDynamic("x"));
  EXPECT_FALSE(r->IsDynamic("nothing"));
  EXPECT_EQ(Names(r->All()), (Names_{"only_mcp", "read_file", "shell", "x"}));
  EXPECT_EQ(Names(r->StaticTools()), (Names_{"read_file", "shell"}));

  // An owner registered earlier does not win by registering first: sorting decides.
  auto r2 = NewRegistry({});
  r2->ReplaceOwner("zeta", {Fake("t", "zeta")});
  r2->ReplaceOwner("alpha", {Fake("t", "alpha")});
  EXPECT_EQ(r2->Get("t")->Description(), "zeta");

  // The hidden mcp tool appears without another ReplaceOwner, since the owner's list was kept and
  // the republish no longer finds the name in the base.
  r->Remove("read_file");
  EXPECT_EQ(r->Get("read_file")->Description(), "mcp");
  // The reverse case: a new base tool covers the x that plugins supplied.
  r->Add(Fake("x", "base-x"));
  EXPECT_EQ(r->Get("x")->Description(), "base-x");
  r->Remove("absent");
}

TEST(RegistryTest, RevisionsOfBaseAndUnknownNames) {
  auto r = NewRegistry({Fake("base")});
  EXPECT_TRUE(r->IsCurrentRevision("base", 0));
  EXPECT_FALSE(r->IsCurrentRevision("base", 1));
  // Revision 0 fits a missing stamp, but the name must also be published.
  EXPECT_FALSE(r->IsCurrentRevision("unknown", 0));
  EXPECT_EQ(r->GetWithRevision("unknown"), std::make_pair(ToolPtr{}, std::uint64_t{0}));
  EXPECT_EQ(r->DynamicChangesSince(0), std::make_pair(std::uint64_t{0}, Names_{}));

  std::uint64_t v = r->Version();
  r->Remove("not-there");  // republishes all the same
  // The version counts publications, not differences, so removing an absent name raises it by one.
  EXPECT_EQ(r->Version(), v + 1);
}

TEST(RegistryTest, ProviderDefinitions) {
  auto r = NewRegistry(
      {Fake("b"), std::make_shared<SchemaTool>("none", std::nullopt),
       std::make_shared<SchemaTool>("ready", base::Json{{"type", "object"}, {"n", 1}})});
  // The dynamic a sorts before the base names, which gives the order a, b, none, ready in the
  // checks below.
  r->ReplaceOwner("mcp", {Fake("a")});
  auto defs = r->ToProviderDefs();
  ASSERT_EQ(defs.size(), 4u);
  EXPECT_EQ(defs[0].Name, "a");
  EXPECT_EQ(
      base::Marshal(defs[1].Parameters),
      R"({"properties":{"x":{"description":"x","type":"string"}},"required":["x"],"type":"object"})");
  EXPECT_EQ(defs[2].Name, "none");
  EXPECT_EQ(defs[2].Parameters, base::Json::object());
  EXPECT_EQ(defs[3].Name, "ready");
  // The key order "type", "n" is that of the schema given above, so the copy through text must
  // keep insertion order.
  EXPECT_EQ(base::Marshal(defs[3].Parameters), R"({"type":"object","n":1})");

  auto statics = r->StaticProviderDefs();
  ASSERT_EQ(statics.size(), 3u);
  EXPECT_EQ(statics[0].Name, "b");
}

TEST(RegistryTest, HooksAbsentAndPresent) {
  auto r = NewRegistry({Fake("base")});
  EXPECT_TRUE(r->Refresh(base::Context::Background(), "/w"));
  r->Invalidate({"/x"});
  EXPECT_EQ(r->RuntimeConfig(), std::nullopt);
  auto forked = r->Fork("/elsewhere");
  EXPECT_EQ(forked.registry, r);
  // Checks that a release function is present even without a hook, so the call below is valid.
  ASSERT_TRUE(forked.release);
  forked.release();
  EXPECT_FALSE(forked.error);

  std::vector<std::string> invalidated;
  r->SetInvalidate([&](const std::vector<std::string>& paths) { invalidated = paths; });
  r->SetRuntimeConfig([] {
    config::Config c;
    c.DefaultModel = "live";
    return c;
  });
  r->SetRefresh([](const base::Context&, const std::string& dir) -> base::Status {
    return base::Failf("refresh {}", dir);
  });
  bool released = false;
  r->SetFork([&](const std::string& dir) {
    // Sets the registry and the error together, to check that Fork passes on both along with the
    // release.
    return ForkedRegistry{NewRegistry(r->StaticTools()), [&] { released = true; },
                          base::Errorf("fork {}", dir)};
  });
  r->Invalidate({"/a", "/b"});
  EXPECT_EQ(invalidated, (Names_{"/a", "/b"}));
  EXPECT_EQ(r->RuntimeConfig()->DefaultModel, "live");
  EXPECT_EQ(r->Refresh(base::Context::Background(), "/w").error().Text(), "refresh /w");
  auto f = r->Fork("/d");
  EXPECT_NE(f.registry, r);
  EXPECT_EQ(Names(f.registry->All()), Names_{"base"});
  EXPECT_EQ(f.error->Text(), "fork /d");
  f.release();
  EXPECT_TRUE(released);

  // nullptr makes an empty std::function, which removes the hook; Refresh then succeeds again
  // instead of returning the hook's error.
  r->SetRefresh(nullptr);
  EXPECT_TRUE(r->Refresh(base::Context::Background(), "/w"));
}

TEST(RegistryTest, HookMayCallBackIntoTheRegistry) {
  auto r = NewRegistry({Fake("base")});
  // The environment runtime's refresh republishes its tools and installs hooks from inside.
  r->SetRefresh([&](const base::Context&, const std::string&) -> base::Status {
    // Runs inside r->Refresh. ReplaceOwner and SetInvalidate both lock mu_, a non-recursive mutex,
    // so this would deadlock if Refresh still held it.
    r->ReplaceOwner("plugins", {Fake("plugin_tool")});
    r->SetInvalidate([](const std::vector<std::string>&) {});
    (void)r->StaticProviderDefs();
    (void)r->GetWithRevision("plugin_tool");
    return base::Ok();
  });
  r->SetFork([&](const std::string&) {
    // The hook clears itself while it runs. Fork calls its own copy, so the running lambda
    // outlives the stored one.
    r->SetFork(nullptr);
    return ForkedRegistry{r, [] {}, std::nullopt};
  });
  ASSERT_TRUE(r->Refresh(base::Context::Background(), ""));
  EXPECT_NE(r->Get("plugin_tool"), nullptr);
  EXPECT_EQ(r->Fork("/x").registry, r);
}

TEST(RegistryTest, ConcurrentReadersAndWriters) {
  auto r = NewRegistry({Fake("base")});
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto [tool, rev] = r->GetWithRevision("dyn");
        if (tool) {
          // A visible dyn must have a stamp, because ReplaceOwner stamps and publishes under the
          // lock that GetWithRevision takes.
          EXPECT_GT(rev, 0u);
        }
        EXPECT_NE(r->Get("base"), nullptr);
        (void)r->ToProviderDefs();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // The identity cycles through 0, 1, 2, so each call differs from the one before and stamps dyn
    // anew.
    r->ReplaceOwner("mcp", {Ident("dyn", std::to_string(i % 3))});
    // Replaces base under its own name, so the readers must find some tool there at every moment.
    if (i % 10 == 0) r->Add(Fake("base"));
  }
  // Must come before the joins, as the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_NE(r->Get("dyn"), nullptr);
}

}  // namespace
}  // namespace lumect::tools
