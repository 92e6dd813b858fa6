// Many request threads render the same pages at once, each into its own buffer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "server/static_files.hpp"
#include "server/template_renderer.hpp"
#include "server/test_context.hpp"

namespace server {
namespace {

// The thread number is part of the texts, so a page that ends up with another thread is noticed:
// thread 3, row 5 has "<name 3-5>", "sub 3-5" and "id&3-5". The markup characters make the
// rendering go through escaping too.
ListPageData listFor(int thread) {
  ListPageData data{"http://svc.test:9011/" + std::to_string(thread), {}};
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(thread) + "-" + std::to_string(i);
    data.list.push_back({"<name " + n + ">", "sub " + n, "id&" + n});
  }
  return data;
}

TEST(RenderConcurrencyTest, EightThreadsRenderingOnePageGetTheirOwnPages) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // One const renderer is shared by the threads; the contexts and output buffers are separate.
  const TemplateRenderer renderer(loadPages(StaticFiles(embeddedStatics())).pages);

  struct Expected {
    ListPageData list;
    std::string listPage;
    std::string errorText;
    std::string errorPage;
  };
  std::vector<Expected> expected(kThreads);
  NullContext context;
  // The reference pages are rendered one after another, before a second thread exists.
  for (int t = 0; t < kThreads; ++t) {
    expected[t].list = listFor(t);
    ASSERT_FALSE(renderer.Render(expected[t].listPage, "list.html", expected[t].list, context));
    expected[t].errorText = "error <" + std::to_string(t) + ">";
    ASSERT_FALSE(
        renderer.Render(expected[t].errorPage, "err.html", expected[t].errorText, context));
  }

  // Each thread writes its own element, so the counts need no lock.
  std::vector<int> mismatches(kThreads, 0);
  {
    // The jthreads join when this block ends, so the counts are final when they are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        NullContext ownContext;
        std::string out;
        for (int round = 0; round < kRounds; ++round) {
          out.clear();
          // Neighbouring threads start on different pages: in round 0 the even ones render the
          // list and the odd ones the error page.
          const bool listPage = (round + t) % 2 == 0;
          const web::Result error =
              listPage ? renderer.Render(out, "list.html", expected[t].list, ownContext)
                       : renderer.Render(out, "err.html", expected[t].errorText, ownContext);
          if (error || out != (listPage ? expected[t].listPage : expected[t].errorPage)) {
            ++mismatches[t];
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace server
