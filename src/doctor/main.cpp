// plinqo-doctor: tells why the site cannot work with the label service on this machine, with
// the site's own settings and HTTP client.
#include <unistd.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/options.hpp"
#include "console/write.hpp"
#include "doctor/checks.hpp"
#include "doctor/options.hpp"
#include "doctor/report.hpp"

int main(int argc, char** argv) {
  const std::string_view program = argc > 0 ? argv[0] : "plinqo-doctor";
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const auto parsed = doctor::parseOptions(program, args);
  if (const auto* exit = std::get_if<cli::Exit>(&parsed)) {
    console::writeAll(STDERR_FILENO, exit->stderrText);
    return exit->status;
  }
  const auto& options = std::get<doctor::Options>(parsed);

  doctor::DoctorInput input;
  input.ip = options.ip;
  input.siteOrigin = options.siteOrigin;
  input.http = sdk::HttpSettings::fromEnvironment();
  // The site's own choice of deployment; without a public host it has no base URL, which the
  // settings check reports.
  const auto chosen =
      cli::chooseDeployment(cli::Options{.ip = options.ip}, cli::environmentSetting);
  if (const auto* deployment = std::get_if<cli::Deployment>(&chosen)) {
    input.host = deployment->host;
    input.uid = deployment->uid;
    input.pass = deployment->pass;
    input.onPremises = !deployment->isPublic;
  }

  doctor::SystemNetwork network;
  const doctor::Report report = doctor::diagnose(input, {}, doctor::systemClocks(), network);
  console::writeAll(STDOUT_FILENO,
                    options.json ? doctor::renderJson(report) : doctor::renderText(report));
  return doctor::exitStatus(report);
}
