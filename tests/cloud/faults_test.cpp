// Every fault switch of the local cloud, seen through the project's HTTP client: what a client gets
// when the cloud delays, refuses, fails, truncates, corrupts, or sends wrong checksums and keys.
#include <future>
#include <thread>

#include "cloud_test_support.h"

using cloud_test::CloudTest;
using vek::Url;
using vekcloud::Fault;
using namespace std::chrono_literals;

namespace {

// The same relative path is written under runtimes/ in the site and asked for under the runtime
// store URL.
constexpr const char* kPackagePath = "CPU/x86_64/Ubuntu/library.tar.gz";

std::string bytes(size_t size, unsigned seed) {
    // Deterministic content from the seed, so model and package differ; the i / 4093 term stops
    // the pattern from repeating every 256 bytes, e.g. seed 1 gives 1 at i = 0 and 32 at i = 1.
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>((i * 31 + seed + i / 4093) & 0xff);
    }
    return text;
}

struct ModelDownload {
    cloud_test::FetchedBody stored;
    // Empty when no response arrived or the response had no X-Key header.
    std::optional<std::string> keyHeader;
};

class Faults : public CloudTest {
protected:
    void SetUp() override {
        // The base SetUp runs first so that the site and the cloud exist before the files are
        // written.
        CloudTest::SetUp();
        cloud_test::writeStandardSite(site, model);
        site.write(std::string("runtimes/") + kPackagePath, package);
    }

    std::string pipelinesUrl(const std::string& device = "{dev-9}") const {
        // The default device {dev-9} matches none of the device-specific faults set below.
        return url("/system/system-1/device/" + device + "/available-pipelines");
    }
    std::string packageUrl() const { return cloud->runtimeStoreUrl() + kPackagePath; }

    cloud_test::FetchedBody get(const std::string& target, std::chrono::milliseconds timeout = 20s) const {
        // A fresh client for each request, with all time-outs set to the given limit; the default
        // is 20 s.
        auto client = cloudClient();
        client->setAllTimeouts(timeout);
        return cloud_test::fetch(*client, target);
    }

    // The storage request of a model download, made as the plugin makes it after the redirect.
    ModelDownload downloadModel(std::chrono::milliseconds timeout = 20s) const {
        // The storage URL is asked for directly, with a client accepting any certificate, and
        // X-Key is read only when a response came.
        vek::network::http::HttpClient client(vek::network::ssl::kAcceptAnyCertificate);
        client.setAllTimeouts(timeout);
        ModelDownload result;
        result.stored = cloud_test::fetch(client, url("/storage/models/m1/m1.bin"));
        if (client.response()) {
            result.keyHeader = client.response()->headers.getHeaderValue("X-Key");
        }
        return result;
    }

    std::optional<std::string> packageChecksum() const {
        vek::network::http::HttpClient client(vek::network::ssl::kAcceptAnyCertificate);
        // A failed request gives no checksum rather than an empty one.
        if (!client.doGet(Url(packageUrl()))) {
            return std::nullopt;
        }
        return client.response()->headers.getHeaderValue("X-Checksum-Md5");
    }

    bool requestArrived(const std::string& path) const {
        // A request counts as arrived once the cloud records it, even while its answer is still
        // held back; the polling gives up after 2000 tries at 10 ms.
        for (int attempt = 0; attempt < 2000; ++attempt) {
            for (const auto& request : cloud->requests()) {
                if (request.path == path) {
                    return true;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The model is larger than the 70000-byte truncation below, and the package is larger than the
    // corruption offset 100000.
    const std::string model = bytes(200000, 1);
    const std::string package = bytes(300000, 2);
};

TEST_F(Faults, StatusAnswersInPlaceOfTheRoute) {
    // A status fault replaces the route's answer with that status and the body "injected fault\n".
    cloud->setFault("/system/", Fault{.status = 500});
    cloud->setFault("/storage/", Fault{.status = 404});
    cloud->setFault("/artifactory/", Fault{.status = 503});
    auto answer = get(pipelinesUrl());
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "injected fault\n");
    EXPECT_EQ(downloadModel().stored.status, 404);
    EXPECT_EQ(get(packageUrl()).status, 503);
    auto client = cloudClient();
    // /models/ has no fault, so its 307 is still sent; the 404 from downloadModel therefore comes
    // from the storage route alone.
    client->setMaxNumberOfRedirects(0);
    EXPECT_EQ(cloud_test::fetch(*client, url("/models/m1/m1.bin")).status, 307);
}

TEST_F(Faults, ReplacedBodyCanBeMalformedJson) {
    // A body alone keeps status 200 and a complete answer, even when the body is not valid JSON.
    cloud->setFault("/system/", Fault{.body = "[{\"uuid\":"});
    const auto answer = get(pipelinesUrl());
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.body, "[{\"uuid\":");
    cloud->setFault("/reset/", Fault{.status = 502, .body = "bad gateway"});
    auto client = cloudClient();
    ASSERT_TRUE(client->doPost(Url(url("/reset/system-1")), "application/json",
                               R"({"SystemId":"system-1","ServerId":"s","Devices":[]})"));
    EXPECT_EQ(client->response()->statusLine.statusCode, 502);
    EXPECT_EQ(client->fetchEntireMessageBody(), "bad gateway");
}

// The more specific prefix wins for {dev-1}; clearing it falls back to /system/, and clearing all
// restores the normal 200.
TEST_F(Faults, LongestPrefixWinsUntilCleared) {
    cloud->setFault("/system/", Fault{.status = 500});
    cloud->setFault("/system/system-1/device/{dev-1}", Fault{.status = 503});
    EXPECT_EQ(get(pipelinesUrl("{dev-1}")).status, 503);
    EXPECT_EQ(get(pipelinesUrl("{dev-9}")).status, 500);
    cloud->clearFault("/system/system-1/device/{dev-1}");
    EXPECT_EQ(get(pipelinesUrl("{dev-1}")).status, 500);
    cloud->clearFaults();
    EXPECT_EQ(get(pipelinesUrl("{dev-1}")).status, 200);
}

TEST_F(Faults, TruncatedBodiesEndEarly) {
    // Status and headers are sent whole, but the body stops after the given byte count and counts
    // as incomplete; 0 sends no body at all.
    cloud->setFault("/system/", Fault{.truncateAfter = 10});
    cloud->setFault("/storage/", Fault{.truncateAfter = 70000});
    cloud->setFault("/artifactory/", Fault{.truncateAfter = 0});
    auto answer = get(pipelinesUrl());
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(answer.complete);
    EXPECT_EQ(answer.body.size(), 10u);
    const auto download = downloadModel();
    EXPECT_EQ(download.stored.status, 200);
    EXPECT_FALSE(download.stored.complete);
    EXPECT_EQ(download.stored.body.size(), 70000u);
    answer = get(packageUrl());
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(answer.complete);
    EXPECT_TRUE(answer.body.empty());
}

// The parameter is the byte offset of the stored model that the fault alters.
class CorruptedModel : public Faults, public testing::WithParamInterface<uint64_t> {};

TEST_P(CorruptedModel, FailsTheTagCheck) {
    cloud->setFault("/storage/", Fault{.corruptAt = GetParam()});
    const auto download = downloadModel();
    ASSERT_TRUE(download.stored.complete);
    // The stored body is the model plus 28 bytes: a 12-byte IV before the ciphertext and a 16-byte
    // tag after it, so the offsets 0, 12 and 200027 hit the IV, the first ciphertext byte and the
    // last tag byte.
    ASSERT_EQ(download.stored.body.size(), model.size() + 28);
    const auto key = cloud_test::base64Decode(download.keyHeader.value_or("")).value_or("");
    EXPECT_EQ(cloud_test::decryptModel(download.stored.body, key), std::nullopt);
    // The intact download decrypts with the key from the corrupted one, so the failure above came
    // from the altered byte and not from the key.
    cloud->clearFaults();
    const auto intact = downloadModel();
    EXPECT_EQ(cloud_test::decryptModel(intact.stored.body, key), model);
}

// The IV, the first and a later ciphertext byte, and the last byte of the tag.
INSTANTIATE_TEST_SUITE_P(Offsets, CorruptedModel, testing::Values(0, 12, 150000, 200000 + 27));

TEST_F(Faults, CorruptedPackageNoLongerMatchesItsChecksum) {
    // Only the byte at the offset changes: the prefix still matches, and the checksum header still
    // names the untouched package.
    cloud->setFault("/artifactory/", Fault{.corruptAt = 100000});
    vek::network::http::HttpClient client(vek::network::ssl::kAcceptAnyCertificate);
    const auto answer = cloud_test::fetch(client, packageUrl());
    ASSERT_TRUE(answer.complete);
    ASSERT_EQ(answer.body.size(), package.size());
    EXPECT_NE(answer.body[100000], package[100000]);
    EXPECT_EQ(answer.body.substr(0, 100000), package.substr(0, 100000));
    EXPECT_EQ(client.response()->headers.getHeaderValue("X-Checksum-Md5"), cloud_test::md5Hex(package));
    EXPECT_NE(cloud_test::md5Hex(answer.body), cloud_test::md5Hex(package));
}

TEST_F(Faults, WrongChecksumNamesOtherContent) {
    // The checksum is still 32 hex characters but names other content, while the body itself stays
    // unchanged.
    cloud->setFault("/artifactory/", Fault{.wrongChecksum = true});
    const auto checksum = packageChecksum();
    ASSERT_TRUE(checksum.has_value());
    EXPECT_EQ(checksum->size(), 32u);
    EXPECT_NE(*checksum, cloud_test::md5Hex(package));
    EXPECT_EQ(get(packageUrl()).body, package);
    cloud->clearFaults();
    EXPECT_EQ(packageChecksum(), cloud_test::md5Hex(package));
}

TEST_F(Faults, MissingAndWrongKeys) {
    // The key is taken before any fault is set, so it can check the bodies sent under the key
    // faults.
    const auto key = cloud_test::base64Decode(downloadModel().keyHeader.value_or("")).value_or("");
    // missing-key drops only the header; the body is still encrypted with the true key.
    cloud->setFault("/storage/", Fault{.missingKey = true});
    auto download = downloadModel();
    EXPECT_EQ(download.stored.status, 200);
    EXPECT_EQ(download.keyHeader, std::nullopt);
    EXPECT_EQ(cloud_test::decryptModel(download.stored.body, key), model);

    // wrong-key sends a different 32-byte key while the body stays encrypted with the true one.
    cloud->setFault("/storage/", Fault{.wrongKey = true});
    download = downloadModel();
    const auto wrongKey = cloud_test::base64Decode(download.keyHeader.value_or("")).value_or("");
    ASSERT_EQ(wrongKey.size(), 32u);
    EXPECT_NE(wrongKey, key);
    EXPECT_EQ(cloud_test::decryptModel(download.stored.body, wrongKey), std::nullopt);
    EXPECT_EQ(cloud_test::decryptModel(download.stored.body, key), model);
}

// The delay outlasts any test run; the client's own time-out must end the wait.
TEST_F(Faults, DelayedAnswerTimesTheClientOut) {
    cloud->setFault("/system/", Fault{.delay = 1h});
    // The 300 ms client time-out ends the wait with status 0; requestArrived then shows the
    // request did reach the cloud, so the 0 is a time-out and not a refusal.
    EXPECT_EQ(get(pipelinesUrl(), 300ms).status, 0);
    EXPECT_TRUE(requestArrived("/system/system-1/device/{dev-9}/available-pipelines"));
    // A 50 ms delay is well under the 20 s default time-out, so the answer still comes.
    cloud->setFault("/system/", Fault{.delay = 50ms});
    EXPECT_EQ(get(pipelinesUrl()).status, 200);
}

TEST_F(Faults, SlowBodyArrivesWholeOrTimesOut) {
    // 20 ms between chunks slows the body, but it still arrives whole within 20 s.
    cloud->setFault("/storage/", Fault{.chunkDelay = 20ms});
    const auto slow = downloadModel();
    ASSERT_TRUE(slow.stored.complete);
    const auto key = cloud_test::base64Decode(slow.keyHeader.value_or("")).value_or("");
    EXPECT_EQ(cloud_test::decryptModel(slow.stored.body, key), model);

    // With an hour between chunks the headers arrive, so the status is 200, but the body stays
    // incomplete when 300 ms run out.
    cloud->setFault("/storage/", Fault{.chunkDelay = 1h});
    const auto stalled = downloadModel(300ms);
    EXPECT_EQ(stalled.stored.status, 200);
    EXPECT_FALSE(stalled.stored.complete);
}

TEST_F(Faults, RefusedConnectionsThenListeningAgainOnTheSamePort) {
    const std::string before = cloud->baseUrl();
    ASSERT_TRUE(cloud->setRefusingConnections(true));
    // Earlier requests are cleared so that the empty list proves that no refused request was
    // recorded.
    cloud->clearRequests();
    EXPECT_EQ(get(pipelinesUrl()).status, 0);
    EXPECT_EQ(get(packageUrl()).status, 0);
    EXPECT_TRUE(cloud->requests().empty());
    ASSERT_TRUE(cloud->setRefusingConnections(false));
    // Listening resumes on the same port, so the base URL does not change.
    EXPECT_EQ(cloud->baseUrl(), before);
    EXPECT_EQ(get(pipelinesUrl()).status, 200);
}

// Requests held by a delay or a slow body are cut short; otherwise stopping would hang the test.
TEST_F(Faults, StoppingCutsDelaysShort) {
    cloud->setFault("/system/", Fault{.delay = 1h});
    cloud->setFault("/storage/", Fault{.chunkDelay = 1h});
    // Both clients wait up to an hour, so only the cloud's refusing ends them within the test.
    auto delayed = std::async(std::launch::async, [this] { return get(pipelinesUrl(), 1h); });
    auto slow = std::async(std::launch::async, [this] { return downloadModel(1h); });
    // Both requests must be held in the cloud before refusing starts; otherwise the refusal alone
    // would explain the failures.
    ASSERT_TRUE(requestArrived("/system/system-1/device/{dev-9}/available-pipelines"));
    ASSERT_TRUE(requestArrived("/storage/models/m1/m1.bin"));
    cloud->setRefusingConnections(true);
    EXPECT_NE(delayed.get().status, 200);
    EXPECT_FALSE(slow.get().stored.complete);
}

}  // namespace

namespace {

// The cloud with its TLS listener, whose self-signed certificate no client trusts.
class RedirectFaults : public Faults {
protected:
    // Only this fixture turns on the TLS listener; the last test shows secureBaseUrl is empty
    // without it.
    void adjust(vekcloud::CloudOptions& options) override { options.serveTls = true; }

    // The model download's first answer, as the plugin asks for it: redirects not followed.
    std::optional<vek::network::http::Response> redirect() const {
        // Zero redirects makes the client return the 307 itself; a failed request gives nullopt.
        auto client = cloudClient();
        client->setMaxNumberOfRedirects(0);
        if (!client->doGet(Url(url("/models/m1/m1.bin"))))
            return std::nullopt;
        return client->response();
    }
};

TEST_F(RedirectFaults, RedirectWithoutLocationOrToTheUntrustedListener) {
    auto answer = redirect();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine.statusCode, 307);
    EXPECT_EQ(answer->headers.getHeaderValue("Location"), url("/storage/models/m1/m1.bin"));

    // missing-location keeps the 307 but leaves out the Location header.
    cloud->setFault("/models/", Fault{.missingLocation = true});
    answer = redirect();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine.statusCode, 307);
    EXPECT_EQ(answer->headers.getHeaderValue("Location"), std::nullopt);

    // Setting a fault on the same prefix replaces the previous one: Location comes back, now
    // pointing at the TLS listener.
    cloud->setFault("/models/", Fault{.redirectToTls = true});
    answer = redirect();
    ASSERT_TRUE(answer);
    const std::string secure = cloud->secureBaseUrl() + "/storage/models/m1/m1.bin";
    ASSERT_EQ(secure.rfind("https://127.0.0.1:", 0), 0u) << secure;
    EXPECT_EQ(answer->headers.getHeaderValue("Location"), secure);

    // The default check refuses the self-signed certificate and reports it as a rejection;
    // accepting any certificate fetches the whole stored body.
    vek::network::http::HttpClient verifying(vek::network::ssl::kDefaultCertificateCheck);
    EXPECT_FALSE(verifying.doGet(Url(secure)));
    EXPECT_TRUE(verifying.certificateRejected());
    vek::network::http::HttpClient trusting(vek::network::ssl::kAcceptAnyCertificate);
    const auto stored = cloud_test::fetch(trusting, secure);
    EXPECT_EQ(stored.status, 200);
    EXPECT_TRUE(stored.complete);
    EXPECT_FALSE(trusting.certificateRejected());

    // A plain failure is no certificate failure.
    cloud->setRefusingConnections(true);
    vek::network::http::HttpClient refused(vek::network::ssl::kDefaultCertificateCheck);
    EXPECT_FALSE(refused.doGet(Url(url("/models/m1/m1.bin"))));
    EXPECT_FALSE(refused.certificateRejected());
}

TEST_F(Faults, WithoutTheOptionThereIsNoTlsListener) {
    EXPECT_EQ(cloud->secureBaseUrl(), "");
}

}  // namespace
