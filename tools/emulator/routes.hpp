// The emulator's routes on the web framework.
#pragma once

#include "emulator/label_service.hpp"
#include "web/app.hpp"

namespace emulator {

// The JSON API, the editor and its form, and the thumbnails; all GET. The service must
// outlive the app.
void addRoutes(web::App& app, LabelService& service);

}  // namespace emulator
