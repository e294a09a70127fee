/*
 * Sends a GET and a POST with blocking easy handles, then runs two transfers side by side on a
 * multi handle, and joins the four outcomes into one line. All of it happens on the calling
 * thread, so the write callbacks add to one shared byte counter without a lock. A failed transfer
 * puts its error text where the status would be and the round goes on.
 */
#include "DemoCurlTraffic.h"

#include <curl/curl.h>

#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// Must return the full size it was given: libcurl takes any other number as a write error and
// aborts the transfer.
std::size_t countBytes(char*, std::size_t size, std::size_t count, void* total) {
  *static_cast<std::size_t*>(total) += size * count;
  return size * count;
}

std::string status(CURL* handle, CURLcode result) {
  if (result != CURLE_OK) return curl_easy_strerror(result);
  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  return std::to_string(code);
}

}  // namespace

std::string demoCurlRound(const std::string& baseURL) {
  std::string summary;
  std::size_t received = 0;

  CURL* get = curl_easy_init();
  curl_easy_setopt(get, CURLOPT_URL, (baseURL + "/hello").c_str());
  curl_easy_setopt(get, CURLOPT_WRITEFUNCTION, countBytes);
  curl_easy_setopt(get, CURLOPT_WRITEDATA, &received);
  summary += "easy GET /hello " + status(get, curl_easy_perform(get));
  curl_easy_cleanup(get);

  char body[128];
  std::snprintf(body, sizeof body, "{\"plant\":\"tallow\",\"watered\":%lld}", static_cast<long long>(std::time(nullptr)));
  CURL* post = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(post, CURLOPT_URL, (baseURL + "/echo").c_str());
  curl_easy_setopt(post, CURLOPT_HTTPHEADER, headers);
  // Copies the body up to its terminating zero and makes the request a POST.
  curl_easy_setopt(post, CURLOPT_COPYPOSTFIELDS, body);
  curl_easy_setopt(post, CURLOPT_WRITEFUNCTION, countBytes);
  curl_easy_setopt(post, CURLOPT_WRITEDATA, &received);
  summary += ", easy POST /echo " + status(post, curl_easy_perform(post));
  curl_easy_cleanup(post);
  // Freed only after the transfer, because libcurl keeps the pointer to the list and does not copy
  // it.
  curl_slist_free_all(headers);

  CURLM* multi = curl_multi_init();
  std::vector<CURL*> handles;
  for (const char* path : {"/redirect", "/large"}) {
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, (baseURL + path).c_str());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, countBytes);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
    curl_multi_add_handle(multi, handle);
    handles.push_back(handle);
  }
  // Starts at 1 so that the transfers are driven at least once.
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    char* url = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_EFFECTIVE_URL, &url);
    summary += std::string(", multi ") + (url != nullptr ? url + baseURL.size() : "?") + " " +
               status(message->easy_handle, message->data.result);
  }
  for (CURL* handle : handles) {
    curl_multi_remove_handle(multi, handle);
    curl_easy_cleanup(handle);
  }
  curl_multi_cleanup(multi);
  return summary + " (" + std::to_string(received) + " bytes)";
}
