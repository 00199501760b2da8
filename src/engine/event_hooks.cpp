/*
 * Passes a device's events to hooks that save folder summaries and errors or turn summaries into
 * gauges. The list asks for the union of its hooks' types and hands each hook the whole batch, so
 * each picks out the types it handles. Both users of summaries share one parser, and log and skip
 * a summary that fails it.
 */
#include "engine/event_hooks.hpp"

#include "core/log.hpp"
#include "metrics/catalogue.hpp"
#include "storage/at_once.hpp"
#include "storage/record_json.hpp"

namespace pernu {
namespace {

// The data of a FolderSummary event: {"folder": ..., "summary": {...}}.
Result<DeviceFolderSummary> folderSummary(const nlohmann::json& data) {
  if (!data.is_object()) return Error::make("json: cannot unmarshal " + std::string(data.type_name()) +
                                            " into a folder summary event");
  DeviceFolderSummary summary;
  auto s = data.find("summary");
  if (s != data.end()) {
    if (Error e = readJson(*s, summary)) return e;
  }
  auto folder = data.find("folder");
  // Set after readJson, so the folder beside the summary replaces one read from inside it; a
  // missing or non-string folder becomes empty.
  summary.Folder = folder != data.end() && folder->is_string() ? folder->get<std::string>() : "";
  return summary;
}

}  // namespace

// Hooks run in turn, each with its own copy of the batch, so a slow one delays those behind it.
asio::awaitable<void> eventsHookList::events(std::string deviceID, std::vector<event> events) {
  for (auto& h : hooks_) co_await h->events(deviceID, events);
}

std::vector<std::string> eventsHookList::wantEvents() const {
  std::vector<std::string> all;
  for (const auto& h : hooks_) {
    for (auto& t : h->wantEvents()) all.push_back(std::move(t));
  }
  uniqueSortedStrings(all);
  return all;
}

asio::awaitable<void> dbEventsHook::events(std::string deviceID, std::vector<event> events) {
  for (const auto& e : events) {
    if (e.Type == "FolderSummary") {
      auto summary = folderSummary(e.Data);
      if (!summary) {
        logLine("Parsing folder summary: " + summary.error().text());
        continue;
      }
      summary->Device = deviceID;
      // The closure owns the summary and shares the store, so it refers to none of this loop's
      // locals.
      auto write = [store = store_, summary = std::move(summary).value()] {
        if (Error err = store->SetDeviceFolderSummary(summary)) logLine("Saving folder summary: " + err.text());
      };
      co_await queueWrite(store_, std::move(write));
    } else if (e.Type == "FolderErrors") {
      DeviceFolderErrors errors;
      if (Error err = readJson(e.Data, errors)) logLine("Parsing folder errors: " + err.text());
      errors.Device = deviceID;
      auto write = [store = store_, errors = std::move(errors)] {
        if (Error err = store->SetDeviceFolderErrors(errors)) logLine("Saving folder errors: " + err.text());
      };
      co_await queueWrite(store_, std::move(write));
    }
  }
}

asio::awaitable<void> prometheusEventsHook::events(std::string deviceID, std::vector<event> events) {
  const auto& m = metrics::catalogue();
  for (const auto& e : events) {
    if (e.Type != "FolderSummary") continue;
    auto summary = folderSummary(e.Data);
    if (!summary) {
      logLine("Parsing folder summary: " + summary.error().text());
      continue;
    }
    // Gauges are set, not added to: the last summary of a folder in the batch is what remains.
    m.syncthingFolderGlobalBytes.with({deviceID, summary->Folder}).set(double(summary->GlobalBytes));
    m.syncthingFolderGlobalFiles.with({deviceID, summary->Folder}).set(double(summary->GlobalFiles));
    m.syncthingFolderInsyncBytes.with({deviceID, summary->Folder}).set(double(summary->InSyncBytes));
    m.syncthingFolderInsyncFiles.with({deviceID, summary->Folder}).set(double(summary->InSyncFiles));
  }
  // Nothing above awaits, so this statement is what makes the function a coroutine.
  co_return;
}

}  // namespace pernu
