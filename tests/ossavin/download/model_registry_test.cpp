/*
 * Checks how environment variables become a download context, and how that context turns
 * repository names into hub addresses. Five tests feed in maps or hand-built contexts, so the
 * machine's own variables play no part; one changes the real process environment and has to put it
 * back. Overrides and the base address travel inside the context given to each mapping call. Proxy
 * settings pass through a dictionary before they become a session configuration.
 */
#include "ossavin/download/model_registry.h"

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ossavin {
namespace {

using base::fs::Environment;

TEST(ModelRegistry, BaseAddressPrecedence) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "https://huggingface.co"},
        {{{"REGISTRY_URL", "http://a"}, {"MODEL_REGISTRY_URL", "http://b"}}, "http://a"},
        {{{"MODEL_REGISTRY_URL", "http://b"}}, "http://b"},
        {{{"REGISTRY_URL", ""}, {"MODEL_REGISTRY_URL", "http://b"}}, ""},
        {{{"REGISTRY_URL", "http://a/"}}, "http://a/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModelRegistry::baseURL(Environment::fromMap(c.env)), c.expected);
        EXPECT_EQ(DownloadContext::fromEnvironment(Environment::fromMap(c.env)).baseURL, c.expected);
    }
}

TEST(ModelRegistry, AContextFromTheEnvironmentHoldsItsHubTokenProxiesAndFolders) {
    const auto context =
        DownloadContext::fromEnvironment(Environment::fromMap({{"REGISTRY_URL", "http://127.0.0.1:9"},
                                                               {"HUGGING_FACE_HUB_TOKEN", "t"},
                                                               {"https_proxy", "http://p.example:3128"},
                                                               {"XDG_DATA_HOME", "/data"},
                                                               {"HOME", "/home/u"},
                                                               {"TMPDIR", "/scratch"}}));
    EXPECT_EQ(context.baseURL, "http://127.0.0.1:9");
    EXPECT_EQ(context.token, std::optional<std::string>("t"));
    // The proxy address is split into host and port. https_proxy fills just the HTTPS entry, so
    // plain HTTP stays without a proxy.
    EXPECT_EQ(context.session.httpsProxy, (platform::HttpProxy{"p.example", 3128}));
    EXPECT_FALSE(context.session.httpProxy);
    EXPECT_EQ(context.modelsRoot, std::filesystem::path("/data/Ossavin/Models"));
    EXPECT_EQ(context.speechCacheRoot, std::filesystem::path("/home/u/.cache/ossavin"));
    EXPECT_EQ(context.temporaryDirectory, std::filesystem::path("/scratch"));
    EXPECT_FALSE(context.offline);

    // With HOME alone, the settings checked below fall back to their defaults, among them /tmp as
    // the temporary folder.
    const auto bare = DownloadContext::fromEnvironment(Environment::fromMap({{"HOME", "/home/u"}}));
    EXPECT_EQ(bare.baseURL, "https://huggingface.co");
    EXPECT_FALSE(bare.token);
    EXPECT_EQ(bare.session, platform::HttpSessionConfig{});
    EXPECT_EQ(bare.temporaryDirectory, std::filesystem::path("/tmp"));
}

TEST(ModelRegistry, TheStandardContextFollowsTheProcessEnvironment) {
    const char* old = std::getenv("REGISTRY_URL");
    // Copied before setenv runs, because the pointer from getenv may no longer be valid once the
    // variable changes.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("REGISTRY_URL", "http://127.0.0.1:1", 1);
    const DownloadContext& first = DownloadContext::standard();
    EXPECT_EQ(first.baseURL, "http://127.0.0.1:1");
    // The same object is handed out while the variable is unchanged. A new value must give a new
    // object, because the reference in first is still in use.
    EXPECT_EQ(&DownloadContext::standard(), &first);
    ::setenv("REGISTRY_URL", "http://127.0.0.1:2", 1);
    EXPECT_EQ(DownloadContext::standard().baseURL, "http://127.0.0.1:2");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://127.0.0.1:2");
    EXPECT_EQ(first.baseURL, "http://127.0.0.1:1");  // what was handed out stays as it was
    // Unset when it was absent before, because an empty value would still count as a setting and
    // hide the default.
    saved ? ::setenv("REGISTRY_URL", saved->c_str(), 1) : ::unsetenv("REGISTRY_URL");
}

TEST(ModelRegistry, OverridesMatchWholePathSegmentsLongestFirst) {
    DownloadContext context;
    context.repoOverrides = {{"Corvenel/parakeet-realtime-eou-120m-coreml", "Mirror/eou"},
                             {"Corvenel/parakeet-realtime-eou-120m-coreml/160ms", "Mirror/eou-160"}};
    struct Case {
        const char* path;
        const char* mapped;
    };
    // The path ending in "/160ms/x" fits both keys, and the longer one wins, giving
    // Mirror/eou-160/x and not Mirror/eou/160ms/x. The "-extra" name merely starts with a key; the
    // next character is no slash, so it is left alone.
    const Case cases[] = {
        {"Corvenel/parakeet-realtime-eou-120m-coreml", "Mirror/eou"},
        {"Corvenel/parakeet-realtime-eou-120m-coreml/320ms", "Mirror/eou/320ms"},
        {"Corvenel/parakeet-realtime-eou-120m-coreml/160ms/x", "Mirror/eou-160/x"},
        {"Corvenel/parakeet-realtime-eou-120m-coreml-extra", "Corvenel/parakeet-realtime-eou-120m-coreml-extra"},
        {"Corvenel/silero-vad-coreml", "Corvenel/silero-vad-coreml"},
    };
    for (const auto& c : cases) EXPECT_EQ(ModelRegistry::mapRepoPath(context, c.path), c.mapped) << c.path;
    // Another context keeps its own tables.
    EXPECT_EQ(ModelRegistry::mapRepoPath(DownloadContext{}, cases[1].path), cases[1].path);

    // The last argument is the revision used when no override fits. The segment rule holds here
    // too: "/sub" below the diarizer takes v2, while the name with "x" added keeps "pinned".
    const std::string diarizer = "Corvenel/speaker-diarization-coreml";
    EXPECT_EQ(ModelRegistry::mapRevision(context, diarizer, "pinned"), "pinned");
    context.revisionOverrides = {{diarizer, "v2"}};
    EXPECT_EQ(ModelRegistry::mapRevision(context, diarizer, "pinned"), "v2");
    EXPECT_EQ(ModelRegistry::mapRevision(context, diarizer + "/sub", "pinned"), "v2");
    EXPECT_EQ(ModelRegistry::mapRevision(context, diarizer + "x", "pinned"), "pinned");
}

TEST(ModelRegistry, AddressTemplates) {
    DownloadContext context;
    // The base is joined with a slash of its own and not tidied, hence the double slash in the
    // addresses built from it.
    context.baseURL = "http://127.0.0.1:9/";
    context.repoOverrides = {{"Corvenel/a", "Other/b"}};
    EXPECT_EQ(ModelRegistry::resolveModel(context, "Corvenel/a", "dir/f.bin", "main"),
              "http://127.0.0.1:9//Other/b/resolve/main/dir/f.bin");
    EXPECT_EQ(ModelRegistry::apiModels(context, "Corvenel/a", "tree/main/x"),
              "http://127.0.0.1:9//api/models/Other/b/tree/main/x");
    // Repository overrides apply to models alone: Corvenel/a stays as it is in dataset addresses,
    // though model addresses turn it into Other/b.
    EXPECT_EQ(ModelRegistry::apiDatasets(context, "Corvenel/a", "tree/main"),
              "http://127.0.0.1:9//api/datasets/Corvenel/a/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDataset(context, "Corvenel/a", "f.json"),
              "http://127.0.0.1:9//datasets/Corvenel/a/resolve/main/f.json");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase(context, ""), "http://127.0.0.1:9//datasets//resolve/main");

    // Without a base there is no scheme or host, and building the address throws. The message
    // shows Other/b, so the override is applied before the address is checked.
    context.baseURL = "";
    try {
        ModelRegistry::resolveModel(context, "Corvenel/a", "f", "main");
        ADD_FAILURE();
    } catch (const ModelRegistryError& e) {
        EXPECT_STREQ(e.what(), "Invalid URL construction: /Other/b/resolve/main/f");
    }
}

TEST(ModelRegistry, ProxiesComeFromTheLowerCaseVariables) {
    auto log = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks({log});

    auto both = ModelRegistry::configureProxySettings(Environment::fromMap(
        {{"https_proxy", "http://proxy.example:3128"}, {"http_proxy", "http://plain.example:8080"}}));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->size(), 6u);
    // std::get throws when an entry holds another type, so these reads check the stored types too.
    EXPECT_EQ(std::get<std::string>(both->at("HTTPSProxy")), "proxy.example");
    EXPECT_EQ(std::get<int>(both->at("HTTPSPort")), 3128);
    EXPECT_EQ(std::get<bool>(both->at("HTTPEnable")), true);
    auto session = ModelRegistry::sessionConfig(both);
    EXPECT_EQ(session.httpsProxy, (platform::HttpProxy{"proxy.example", 3128}));
    EXPECT_EQ(session.httpProxy, (platform::HttpProxy{"plain.example", 8080}));
    EXPECT_TRUE(log->contains("Configured HTTPS proxy: proxy.example:3128"));

    // A proxy without a port is refused and logged, not given a default port; as no other proxy is
    // set, the result is empty.
    EXPECT_FALSE(
        ModelRegistry::configureProxySettings(Environment::fromMap({{"https_proxy", "http://noport.example"}})));
    EXPECT_TRUE(log->contains("Invalid HTTPS proxy URL: http://noport.example"));
    EXPECT_FALSE(ModelRegistry::configureProxySettings(Environment::fromMap({{"HTTPS_PROXY", "http://p.example:1"}})));
    // The address is well formed, but SOCKS is not an accepted kind of proxy.
    EXPECT_FALSE(ModelRegistry::parseProxyURL("http://p.example:1", "SOCKS"));
}

}  // namespace
}  // namespace ossavin
