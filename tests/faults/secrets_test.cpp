// The account's password and its access token, followed through every flow of the site
// executable: the password must show nowhere, the token only in the editor URL that the browser
// needs, whatever the form (as is, percent-encoded, HTML-escaped).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_service.hpp"
#include "support/site_process.hpp"

namespace faults {
namespace {

using test_support::Answer;
using test_support::errorPageText;
using test_support::get;
using test_support::SiteProcess;
using test_support::SiteSettings;

using namespace std::chrono_literals;
using test_support::FakeReply;
using testing::HasSubstr;

constexpr std::chrono::milliseconds kAnswerLimit = 20s;

// Each secret ends in a core of plain letters and digits that survives any escaping, so a leak
// in an unforeseen form is caught too; the rest needs escaping in URLs and in HTML.
constexpr std::string_view kPasswordCore = "Qv7PassCore";
const std::string kPassword = "p@ss w&rd=+\xC3\xBC%/" + std::string(kPasswordCore);
constexpr std::string_view kWrongPasswordCore = "Jw3WrongCore";
const std::string kWrongPassword = "wr0ng pa&ss+" + std::string(kWrongPasswordCore);
constexpr std::string_view kTokenCore = "Zt8TokenCore";
const std::string kToken = "Tk+9/zQ~7e_" + std::string(kTokenCore);
constexpr std::string_view kUid = "demo-user";

std::string percentEncoded(std::string_view value, bool lowerCaseHex = false,
                           bool spaceAsPlus = false) {
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, lowerCaseHex ? "%%%02x" : "%%%02X", byte);
      out += hex;
    }
  }
  return out;
}

std::string htmlEscaped(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += "&#43;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The forms in which a secret could show.
std::vector<std::string> formsOf(std::string_view secret, std::string_view core) {
  return {std::string(secret),
          htmlEscaped(secret),
          percentEncoded(secret),
          percentEncoded(secret, true),
          percentEncoded(secret, false, true),
          std::string(core)};
}

// Every form of every secret found in `bytes`.
std::vector<std::string> leaks(std::string_view bytes,
                               const std::vector<std::vector<std::string>>& secrets) {
  std::vector<std::string> found;
  for (const auto& forms : secrets) {
    for (const std::string& form : forms) {
      if (bytes.find(form) != std::string_view::npos) found.push_back(form);
    }
  }
  return found;
}

std::size_t occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string without(std::string text, std::string_view part) {
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.erase(at, part.size());
  }
  return text;
}

// The label service, checking the account's credentials as the real one does.
class CheckingService {
 public:
  CheckingService() {
    service_.handle("/api/get-access-token", [](const test_support::RecordedRequest& request) {
      if (request.queryParameter("userid") == std::string(kUid) &&
          request.queryParameter("passwd") == percentEncoded(kPassword)) {
        return FakeReply::json(R"({"rc":"OK","token":")" + kToken + R"(","expirt":7200})");
      }
      return FakeReply::json(R"({"rc":"ERR","errmsg":"wrong user id or password"})");
    });
    service_.reply("/api/get-label-list",
                   FakeReply::json(R"({"rc":"OK","data":[)"
                                   R"({"name":"First label","subclass":"user1","id":"L1"},)"
                                   R"({"name":"Second label","subclass":"user1","id":"L2"}]})"));
    service_.reply("/api/new-label", FakeReply::json(R"({"rc":"OK","id":"N1"})"));
    service_.reply("/api/del-label", FakeReply::json(R"({"rc":"OK"})"));
  }

  test_support::FakeService& fake() { return service_; }
  std::string editorUrl(std::string_view subclass, std::string_view tpid) const {
    return service_.baseUrl() + "/third-edit?subclass=" + std::string(subclass) +
           "&tpid=" + std::string(tpid) + "&token=" + percentEncoded(kToken);
  }

 private:
  test_support::FakeService service_;
};

// One browser request, what it must get, and where the answer may carry the token.
struct Flow {
  std::string name;
  std::string target;
  int status;
  std::string mustContain;      // a fragment of the raw answer that shows the path taken
  std::string editorUrlAsSent;  // the one place of the token, as it stands in the answer
  std::function<void(test_support::FakeService&)> arrange = [](test_support::FakeService&) {};
};

struct Observed {
  std::string flow;
  Answer answer;
  std::string allowedEditorUrl;
};

// Runs the flows through a site with the given password; the site's output comes back too.
std::vector<Observed> runFlows(CheckingService& service, const std::string& password,
                               const std::vector<Flow>& flows, test_support::Finished& output) {
  SiteProcess site(SiteSettings{service.fake().baseUrl(), std::string(kUid), password});
  std::vector<Observed> observed;
  for (const Flow& flow : flows) {
    SCOPED_TRACE(flow.name);
    flow.arrange(service.fake());
    Answer answer = get(site.port(), flow.target, kAnswerLimit);
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.status, flow.status) << answer.raw;
    EXPECT_THAT(answer.raw, HasSubstr(flow.mustContain));
    if (!flow.editorUrlAsSent.empty()) {
      EXPECT_EQ(occurrences(answer.raw, flow.editorUrlAsSent), 1u) << answer.raw;
    }
    observed.push_back(Observed{flow.name, std::move(answer), flow.editorUrlAsSent});
  }
  output = site.stop();
  return observed;
}

// `url` as it stands in an HTML attribute.
std::string inAttribute(std::string_view url) {
  std::string out;
  for (const char c : url) out += c == '&' ? std::string("&amp;") : std::string(1, c);
  return out;
}

// The editor page's frame showing `url`.
std::string inFrame(std::string_view url) {
  return "<iframe src=\"" + inAttribute(url) + "\">";
}

TEST(Secrets, PasswordShowsNowhereAndTokenOnlyInTheEditorUrl) {
  CheckingService service;
  // The client tries a request again on a fresh connection when a reused one dies without a
  // word, so a failure that must stick stands until the end.
  const auto failFromNowOn = [](std::string path, FakeReply reply) {
    return [path = std::move(path), reply = std::move(reply)](test_support::FakeService& fake) {
      fake.reply(path, reply);
    };
  };

  // A site whose password the service refuses.
  const std::vector<Flow> refusedFlows = {
      {"list, wrong password", "/", 200, "wrong user id or password", ""},
      {"edit, wrong password", "/edit?subclass=user1&tpid=L1", 200, "wrong user id or password",
       ""},
      {"new with redirect, wrong password", "/new?subclass=user1&target=new", 200,
       "wrong user id or password", ""},
  };
  test_support::Finished refusedOutput;
  const std::vector<Observed> refused =
      runFlows(service, kWrongPassword, refusedFlows, refusedOutput);
  const std::vector<test_support::RecordedRequest> refusedExchanges =
      service.fake().requests("/api/get-access-token");
  ASSERT_FALSE(refusedExchanges.empty());
  EXPECT_EQ(refusedExchanges.front().queryParameter("passwd"), percentEncoded(kWrongPassword));
  service.fake().clearRequests();

  const std::string listEditor = service.editorUrl("user1", "L1");
  const std::string newEditor = service.editorUrl("user1", "N1");
  const std::string emptySubclassEditor = service.editorUrl("", "N1");
  const std::vector<Flow> flows = {
      {"token exchange without reply", "/", 200, "/api/get-access-token?userid=", "",
       [](test_support::FakeService& fake) {
         fake.enqueue("/api/get-access-token", FakeReply::dropped());
       }},
      {"list", "/", 200, "First label", ""},
      {"list by name", "/list", 200, "Second label", ""},
      {"edit in frame", "/edit?subclass=user1&tpid=L1", 200, inFrame(listEditor),
       inAttribute(listEditor)},
      {"edit by redirect", "/edit?subclass=user1&tpid=L1&target=new", 302,
       "\r\nLocation: " + listEditor + "\r\n", listEditor},
      {"new then edit", "/new?subclass=user1", 307, "Location: edit?tpid=N1", ""},
      {"edit of the new label", "/edit?tpid=N1", 200, inFrame(emptySubclassEditor),
       inAttribute(emptySubclassEditor)},
      {"new by redirect", "/new?subclass=user1&target=new", 302,
       "\r\nLocation: " + newEditor + "\r\n", newEditor},
      {"del", "/del?tpid=L1", 307, "Location: list", ""},
      {"list without reply", "/", 200, "/api/get-label-list?token=", "",
       failFromNowOn("/api/get-label-list", FakeReply::dropped())},
      {"new without reply", "/new?subclass=user1", 200, "/api/new-label?token=", "",
       failFromNowOn("/api/new-label", FakeReply::dropped())},
      {"del refused", "/del?tpid=gone", 200, "no such label", "",
       failFromNowOn("/api/del-label",
                     FakeReply::json(R"({"rc":"ERR","errmsg":"no such label"})"))},
  };
  test_support::Finished output;
  const std::vector<Observed> accepted = runFlows(service, kPassword, flows, output);

  // The secrets were really in play.
  const std::vector<test_support::RecordedRequest> exchanges =
      service.fake().requests("/api/get-access-token");
  ASSERT_FALSE(exchanges.empty());
  EXPECT_EQ(exchanges.back().queryParameter("passwd"), percentEncoded(kPassword));
  const std::vector<test_support::RecordedRequest> lists =
      service.fake().requests("/api/get-label-list");
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.front().queryParameter("token"), percentEncoded(kToken));
  EXPECT_THAT(output.out, HasSubstr("/api/new-label?token="));  // the creation's console line

  const std::vector<std::vector<std::string>> passwords = {
      formsOf(kPassword, kPasswordCore), formsOf(kWrongPassword, kWrongPasswordCore)};
  const std::vector<std::vector<std::string>> token = {formsOf(kToken, kTokenCore)};
  const std::vector<std::string> none;

  for (const std::vector<Observed>* run : {&refused, &accepted}) {
    for (const Observed& seen : *run) {
      SCOPED_TRACE(seen.flow);
      EXPECT_EQ(leaks(seen.answer.raw, passwords), none) << seen.answer.raw;
      const std::string rest = seen.allowedEditorUrl.empty()
                                   ? seen.answer.raw
                                   : without(seen.answer.raw, seen.allowedEditorUrl);
      EXPECT_EQ(leaks(rest, token), none) << seen.answer.raw;
    }
  }
  for (const test_support::Finished* console : {&refusedOutput, &output}) {
    EXPECT_EQ(leaks(console->out, passwords), none) << console->out;
    EXPECT_EQ(leaks(console->err, passwords), none) << console->err;
    EXPECT_EQ(leaks(console->out, token), none) << console->out;
    EXPECT_EQ(leaks(console->err, token), none) << console->err;
  }
}

// A refusal that repeats the request it was sent, as some services word theirs: the error page,
// the access log and the console show the password in none of its forms.
TEST(Secrets, RefusalRepeatingThePasswordShowsItMasked) {
  const std::string password = "S3cr3t-Pass-9Q@x";
  test_support::FakeService service;
  service.reply(
      "/api/get-access-token",
      FakeReply::json(R"json({"rc":"ERR","errmsg":"refused userid=u passwd=S3cr3t-Pass-9Q@x )json"
                      R"json((userid=u&passwd=S3cr3t-Pass-9Q%40x)"})json"));
  SiteProcess site(SiteSettings{service.baseUrl(), "u", password});
  const Answer answer = get(site.port(), "/", kAnswerLimit);
  const test_support::Finished output = site.stop();

  EXPECT_EQ(errorPageText(answer), "refused userid=u passwd=xxxxx (userid=u&amp;passwd=xxxxx)")
      << answer.raw;
  const std::vector<std::vector<std::string>> secrets = {formsOf(password, "S3cr3t")};
  const std::vector<std::string> none;
  EXPECT_EQ(leaks(answer.raw, secrets), none) << answer.raw;
  EXPECT_EQ(leaks(output.out, secrets), none) << output.out;
  EXPECT_EQ(leaks(output.err, secrets), none) << output.err;
}

}  // namespace
}  // namespace faults
