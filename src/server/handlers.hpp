// The site's request handlers. The page handlers work on the process-wide thirdApp.
#pragma once

#include <string>

#include "web/context.hpp"
#include "web/handler.hpp"

namespace server {

// Serves the embedded file "statics/<name>" with that content type, status 200.
web::Handler file_svr(std::string name, std::string contentType);

// GET "/" and "/list": the labels of subclass "user1".
web::Result list(web::Context& ctx);
// GET "/edit": the editor for "subclass" and "tpid", framed, or a redirect to it when
// "target" is "new".
web::Result edit(web::Context& ctx);
// GET "/new": creates a label, then edits it ("new" is reserved in C++).
web::Result new_(web::Context& ctx);
// GET "/del": deletes label "tpid", then back to the list.
web::Result del(web::Context& ctx);

}  // namespace server
