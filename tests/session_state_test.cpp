// The session state query: what a host answers about its program's title and directory, through
// SessionControl::state and the C functions, without disturbing the attached view. Real hosts and
// probes; a listener of this test's own stands in for a host too old to know the question.
#include "pevra-session/session_state.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <thread>
#include <vector>

#include "descriptor.h"
#include "pevra-session/pevra_session.h"
#include "session_state_of.h"
#include "support/deadline.h"
#include "support/probe_session.h"
#include "support/temporary_folder.h"
#include "support/terminal_text.h"
#include "support/wire_client.h"

namespace pevra {

namespace {

TEST(SessionState, ReadsTheDirectoryFromWhatTheProgramAnnounced) {
  const struct {
    std::string announced;
    std::optional<std::string> path;
  } cases[] = {
      {"file://host/home/me", "/home/me"},
      {"file:///tmp/a%20b/%C3%A9", "/tmp/a b/\xC3\xA9"},
      {"file://host/odd%2", "/odd%2"},
      {"file://host/odd%zz", "/odd%zz"},
      {"kitty-shell-cwd://host/a b", "/a b"},
      {"/plain/path", "/plain/path"},
      {"file://host", std::nullopt},
      {"http://host/x", std::nullopt},
      {"relative", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.announced);
    EXPECT_EQ(directoryOf(bytesOf(test.announced)), test.path);
  }
}

TEST(SessionState, TheAnswerIsCompactJsonWithTheUnknownLeftOut) {
  EXPECT_EQ(SessionState{}.json(), "{}");
  EXPECT_EQ((SessionState{"a\"b?", "/tmp"}.json()), R"({"title":"a\"b?","directory":"/tmp"})");
  EXPECT_EQ((SessionState{std::nullopt, "/tmp"}.json()), R"({"directory":"/tmp"})");
  // A title that is not UTF-8 still gives JSON.
  const auto odd = SessionState::fromJson(SessionState{"a\xFF", std::nullopt}.json());
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->title, "a\xEF\xBF\xBD");

  const SessionState both{"t", "/d"};
  EXPECT_EQ(SessionState::fromJson(both.json()), both);
  EXPECT_EQ(SessionState::fromJson(R"({"title":1,"directory":"/d","more":true})"),
            (SessionState{std::nullopt, "/d"}));
  for (const char* notAnAnswer :
       {"", "This terminal session was started by another version", "[]", "\"t\"", "{"}) {
    EXPECT_EQ(SessionState::fromJson(notAnAnswer), std::nullopt) << notAnAnswer;
  }
}

std::string cText(long (*call)(const pevra_session_paths*, char*, size_t),
                  const pevra_session_paths* paths) {
  const long length = call(paths, nullptr, 0);
  if (length < 0) return "<none>";
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  EXPECT_EQ(call(paths, text.data(), text.size()), length);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

TEST(SessionState, ARunningSessionTellsItsTitleAndDirectoryAndItsViewNoticesNothing) {
  ProbeSession session({"--raw", "--say", "\033]7;file://host/srv/a%20b\a\033]0;make: 3?\a"});
  ASSERT_TRUE(session.ready());
  WireClient view(session.paths.socket());
  ASSERT_TRUE(view.sendHello());
  ASSERT_TRUE(view.receiveUntil("make: 3?\a"));
  view.clear();

  const auto state = SessionControl::state(session.paths);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->title, "make: 3?");
  EXPECT_EQ(state->directory, "/srv/a b");

  const std::filesystem::path folder(session.folder.path());
  pevra_session_paths* paths = pevra_session_paths_new(folder.c_str(), "session");
  ASSERT_NE(paths, nullptr);
  EXPECT_EQ(cText(pevra_session_title, paths), "make: 3?");
  EXPECT_EQ(cText(pevra_session_directory, paths), "/srv/a b");
  EXPECT_EQ(cText(pevra_session_state, paths), R"({"title":"make: 3?","directory":"/srv/a b"})");
  pevra_session_paths_free(paths);

  // The view is still the admitted client, and was sent nothing on the queries' account.
  ASSERT_TRUE(view.sendInput("still here"));
  EXPECT_TRUE(eventually([&] { return session.report.input() == "still here"; }));
  view.receiveFor(50);
  EXPECT_FALSE(view.closedByHost());
  EXPECT_EQ(view.text().find("\033]"), std::string::npos) << readable(view.text());
}

TEST(SessionState, NothingWithoutASessionOrFromAHostThatDoesNotKnowTheQuestion) {
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  EXPECT_EQ(SessionControl::state(paths), std::nullopt);

  // A host of an earlier version closes a connection whose first frame it does not know.
  Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  paths.socket().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  std::thread oldHost([&] {
    Descriptor connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::uint8_t header[5];
    (void)::read(connection.get(), header, sizeof header);
  });
  EXPECT_EQ(SessionControl::state(paths), std::nullopt);
  oldHost.join();

  // A session with nothing to tell answers an empty object.
  ProbeSession quiet({"--say", "plain"});
  ASSERT_TRUE(quiet.ready());
  EXPECT_EQ(SessionControl::state(quiet.paths), SessionState{});
}

}  // namespace

}  // namespace pevra
