// The floor of the provider benchmarks: one fresh libcurl handle POSTing a JSON body with a bearer
// key to a loopback mock, each piece of the answer handed to `write`.
#pragma once
#include <curl/curl.h>

#include <string>

namespace bench {

using CurlWrite = std::size_t (*)(char*, std::size_t, std::size_t, void*);

inline void bare_curl_post(const std::string& url, const std::string& key, const std::string& body, CurlWrite write,
                           void* user) {
  const std::string authorization = "Authorization: Bearer " + key;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, authorization.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, user);
  curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

}  // namespace bench
