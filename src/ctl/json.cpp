#include "ctl/json.hpp"

#include <openssl/evp.h>

#include "ctl/text.hpp"

namespace integrity {
namespace {

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

nlohmann::ordered_json pathList(const std::vector<std::string>& paths) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::string& path : paths) list.push_back(jsonText(path));
  return list;
}

}  // namespace

nlohmann::ordered_json jsonText(std::string_view text) {
  if (isUtf8(text)) return std::string(text);
  return {{"base64", base64(text)}};
}

nlohmann::ordered_json reportJson(const Report& report) {
  return {{"id", idHex(report.Id)},
          {"date", jsonText(report.Date)},
          {"reportName", jsonText(report.ReportName)},
          {"host", jsonText(report.Host)},
          {"path", jsonText(report.Path)}};
}

std::string verdictJson(const Verdict& verdict) {
  nlohmann::ordered_json document = {
      {"older", verdict.older ? reportJson(*verdict.older) : nlohmann::ordered_json(nullptr)},
      {"newer", reportJson(verdict.newer)},
      {"counts",
       {{"changed", verdict.changed.size()},
        {"missing", verdict.missing.size()},
        {"new", verdict.added.size()}}},
      {"changed", pathList(verdict.changed)},
      {"missing", pathList(verdict.missing)},
      {"new", pathList(verdict.added)},
  };
  return document.dump() + "\n";
}

std::string reportsJson(const std::vector<Report>& reports) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Report& report : reports) list.push_back(reportJson(report));
  return list.dump() + "\n";
}

}  // namespace integrity
