#include "varenstt/Platform/URL.h"

#include <gtest/gtest.h>

#include <atomic>

#include "Support/TestSupport.h"
#include "varenstt/Platform/Documents.h"
#include "varenstt/Platform/Error.h"
#include "varenstt/Platform/KeyedArchiver.h"
#include "varenstt/Platform/Log.h"
#include "varenstt/Platform/NotificationCenter.h"

using namespace varen;
using namespace varen::platform;

TEST(URLParsing, ReadsEveryComponentOfAWebSocketURL) {
    auto url =
        URL::URLWithString("wss://alice:s%40cret@example.com:8443/ws/client/speech?key=k&model=m");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "wss");
    EXPECT_EQ(url->user(), "alice");
    EXPECT_EQ(url->password(), "s@cret");
    EXPECT_EQ(url->host(), "example.com");
    EXPECT_EQ(url->port(), 8443u);
    EXPECT_EQ(url->path(), "/ws/client/speech");
    EXPECT_EQ(url->query(), "key=k&model=m");
    EXPECT_FALSE(url->fragment());
}

TEST(URLParsing, HandlesIPv6HostsMissingPortsAndEmptyPaths) {
    auto ipv6 = URL::URLWithString("ws://[::1]:9000");
    ASSERT_TRUE(ipv6);
    EXPECT_EQ(ipv6->host(), "::1");
    EXPECT_TRUE(ipv6->hostIsIPLiteral());
    EXPECT_EQ(ipv6->port(), 9000u);
    EXPECT_EQ(ipv6->path(), "");

    auto plain = URL::URLWithString("http://localhost");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->port());
    EXPECT_FALSE(plain->user());
    EXPECT_FALSE(plain->query());
    EXPECT_EQ(plain->path(), "");

    auto emptyQuery = URL::URLWithString("https://h/x?");
    ASSERT_TRUE(emptyQuery);
    EXPECT_EQ(emptyQuery->query(), "");

    auto userOnly = URL::URLWithString("ws://bob@h/");
    ASSERT_TRUE(userOnly);
    EXPECT_EQ(userOnly->user(), "bob");
    EXPECT_FALSE(userOnly->password());
}

TEST(URLParsing, RefusesTextsThatAreNotURLs) {
    for (const char* text : {"", "no scheme here", "ws://host/a b", "1ws://host", "ws://[::1/x",
                             "ws://[zz::1]/", "ws://host:80x/", "ws://host:99999/", "ws://ho st/",
                             "ws://host/%4", "ws://host/%zz", "ws:", "ws://h/\xc3\xa9"}) {
        EXPECT_FALSE(URL::URLWithString(text)) << text;
    }
}

TEST(PercentEncoding, KeepsUnreservedAndEscapesEveryOtherByte) {
    EXPECT_EQ(percentEncodeUnreserved("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percentEncodeUnreserved("a b&c#d=e/"), "a%20b%26c%23d%3De%2F");
    EXPECT_EQ(percentEncodeUnreserved("\xc3\xa8"), "%C3%A8");
    EXPECT_EQ(percentDecode("a%20b%2"), "a b%2");
}

TEST(Errors, LocalizedDescriptionReadsTheDescriptionKey) {
    auto error = Error::withDescription("D", 7, "went wrong");
    EXPECT_EQ(error.localizedDescription(), "went wrong");
    Error bare{"Recognition", 0, {{"message", "m"}}};
    EXPECT_EQ(bare.localizedDescription(),
              "The operation couldn't be completed. (Recognition error 0.)");
}

TEST(Notifications, ObserversAreCalledByNameAndNotAfterRemoval) {
    auto& center = NotificationCenter::defaultCenter();
    int fromAny = 0;
    int fromOne = 0;
    int other = 0;
    int sender = 0;
    auto any = center.addObserver("Thing", nullptr, [&](const Notification&) { ++fromAny; });
    auto one = center.addObserver("Thing", &sender, [&](const Notification& n) {
        EXPECT_EQ(n.sender, &sender);
        ++fromOne;
    });
    auto unrelated = center.addObserver("Other", nullptr, [&](const Notification&) { ++other; });
    center.post("Thing", &sender);
    center.post("Thing", nullptr);
    EXPECT_EQ(fromAny, 2);
    EXPECT_EQ(fromOne, 1);
    EXPECT_EQ(other, 0);
    center.removeObserver(any);
    center.post("Thing", &sender);
    EXPECT_EQ(fromAny, 2);
    EXPECT_EQ(fromOne, 2);
    center.removeObserver(one);
    center.removeObserver(unrelated);
}

TEST(Notifications, AnObserverRemovedByAnEarlierOneDuringAPostIsNotCalled) {
    auto& center = NotificationCenter::defaultCenter();
    NotificationCenter::Token second;
    int secondCalls = 0;
    auto first = center.addObserver("Race", nullptr,
                                    [&](const Notification&) { center.removeObserver(second); });
    second = center.addObserver("Race", nullptr, [&](const Notification&) { ++secondCalls; });
    center.post("Race", nullptr);
    EXPECT_EQ(secondCalls, 0);
    center.removeObserver(first);
}

TEST(KeyedArchiving, RoundTripsValuesAndRefusesGarbage) {
    KeyedArchiver archiver;
    archiver.encodeDoubleForKey(0.1, "d");
    archiver.encodeObjectForKey("text", "o");
    archiver.encodeObjectForKey(nullptr, "none");
    archiver.encodeInt64ForKey(-5, "i");
    auto unarchiver = KeyedUnarchiver::withData(archiver.encodedData());
    ASSERT_TRUE(unarchiver);
    EXPECT_EQ(unarchiver->decodeDoubleForKey("d"), 0.1);
    EXPECT_EQ(unarchiver->decodeObjectForKey("o"), "text");
    EXPECT_TRUE(unarchiver->decodeObjectForKey("none").is_null());
    EXPECT_TRUE(unarchiver->decodeObjectForKey("missing").is_null());
    EXPECT_EQ(unarchiver->decodeInt64ForKey("i"), -5);
    EXPECT_EQ(unarchiver->decodeDoubleForKey("o"), 0.0);

    EXPECT_FALSE(KeyedUnarchiver::withData({0xff, 0x00, 0x13}));
    EXPECT_FALSE(KeyedUnarchiver::withData({}));
    EXPECT_FALSE(KeyedUnarchiver::withData(nlohmann::json::to_cbor(nlohmann::json::array({1}))));
}

TEST(DocumentsFolder, FollowsUserDirsElseHomeDocuments) {
    varen::test::TemporaryHome home;
    EXPECT_EQ(documentsDirectory(), home.path() / "Documents");
    std::filesystem::create_directories(home.path() / ".config");
    varen::test::writeTextFile(home.path() / ".config" / "user-dirs.dirs",
                               "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    EXPECT_EQ(documentsDirectory(), home.path() / "Docs");
    varen::test::writeTextFile(home.path() / ".config" / "user-dirs.dirs",
                               "XDG_DOCUMENTS_DIR=\"/srv/papers\"\n");
    EXPECT_EQ(documentsDirectory(), std::filesystem::path("/srv/papers"));
}

TEST(Logging, LinesGoToTheInstalledSink) {
    std::vector<std::string> lines;
    auto previous = setLogSink([&](const std::string& line) { lines.push_back(line); });
    log("one");
    log("two");
    setLogSink(previous);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

TEST(Logging, TheHostsHandlerHearsEachLineWithItsLevel) {
    std::vector<std::pair<varen::LogLevel, std::string>> lines;
    varen::setLogHandler([&](varen::LogLevel level, std::string_view line) {
        lines.emplace_back(level, std::string(line));
    });
    log("plain");
    log(varen::LogLevel::error, "broken");
    varen::setLogHandler({});
    log("to stderr again");
    EXPECT_EQ(lines, (std::vector<std::pair<varen::LogLevel, std::string>>{
                         {varen::LogLevel::info, "plain"}, {varen::LogLevel::error, "broken"}}));
}
