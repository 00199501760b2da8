#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "storage/db.hpp"
#include "web/http/json_handler.hpp"
#include "web/rendered_list.hpp"

namespace pernu::web {

// The device, tag and folder resources of the API: thin handlers over the store.
class Resources {
 public:
  explicit Resources(std::shared_ptr<db> store) : store_(std::move(store)) {}

  ServeFn listDevices() const;
  ServeFn listDeviceErrors() const;
  ServeFn device() const;  // GET, PUT, DELETE
  ServeFn deviceConfig() const;
  ServeFn deviceStatus() const;
  ServeFn deviceVersion() const;
  ServeFn listDeviceTags() const;
  ServeFn deviceTag() const;  // PUT, DELETE
  ServeFn listTags() const;
  ServeFn deleteTag() const;
  ServeFn listFolders() const;
  ServeFn folder() const;  // GET, PUT

 private:
  asio::awaitable<Result<JsonBody>> devicesRequest(Request& req) const;
  asio::awaitable<Result<JsonBody>> deviceRequest(Request& req) const;
  asio::awaitable<Result<JsonBody>> deviceTagRequest(Request& req) const;
  asio::awaitable<Result<JsonBody>> folderRequest(Request& req) const;

  std::shared_ptr<db> store_;
  // The whole device list, the console's and clients' most frequent large answer.
  std::shared_ptr<RenderedList<Device>> allDevices_ = std::make_shared<RenderedList<Device>>();
};

// The tags of a "tags" query value: split at commas, trimmed, empty pieces dropped.
std::vector<std::string> splitTags(const std::string& value);

}  // namespace pernu::web
