// The HTTP client on libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http.h"

namespace vek::http {

namespace {

// A reply body larger than this is cut off as a failure: the server's
// answers are a few hundred bytes, and a runaway one must not fill memory.

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

bool global_init() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

struct Sink {
    std::string body;
    bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t bytes = size * count;
    if (sink->body.size() + bytes > MAX_REPLY_BYTES) {
        sink->too_large = true;
        return 0;  // makes curl stop with a write error
    }
    try {
        sink->body.append(data, bytes);
    } catch (...) {
        return 0;
    }
    return bytes;
}

Response failure(std::string error) {
    Response response;
    response.error = std::move(error);
    return response;
}

// Options every request shares; nonzero CURLcode on the first that fails.
CURLcode set_common(CURL* handle, const std::string& url, std::chrono::milliseconds timeout,
                    char* errbuf, Sink& sink) {
    // A zero time-out means "none" to curl; the smallest deadline is 1 ms.
    const long ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(handle, option, value);
    };
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, ms);
    set(CURLOPT_CONNECTTIMEOUT_MS, ms);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_WRITEFUNCTION, &write_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    return rc;
}

std::string error_text(CURLcode rc, const char* errbuf, const Sink& sink) {
    if (sink.too_large) return "reply larger than " + std::to_string(MAX_REPLY_BYTES) + " bytes";
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') {
        text += ": ";
        text += errbuf;
    }
    return text;
}

Response perform(CURL* handle, char* errbuf, Sink& sink) {
    const CURLcode rc = curl_easy_perform(handle);
    if (rc != CURLE_OK) return failure(error_text(rc, errbuf, sink));
    Response response;
    response.ok = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(sink.body);
    return response;
}

}  // namespace

namespace {

// One request: the shared options, then `send` sets the method and body and
// performs it. Nothing escapes as an exception.
template <typename Send>
Response exchange(const std::string& url, std::chrono::milliseconds timeout, Send send) {
    try {
        if (!global_init()) return failure("curl_global_init failed");
        // Declared before the handle: curl may use both until the handle is cleaned up.
        char errbuf[CURL_ERROR_SIZE] = {};
        Sink sink;
        CurlPtr handle(curl_easy_init());
        if (!handle) return failure("curl_easy_init failed");
        const CURLcode rc = set_common(handle.get(), url, timeout, errbuf, sink);
        if (rc != CURLE_OK) return failure(error_text(rc, errbuf, sink));
        return send(handle.get(), errbuf, sink);
    } catch (const std::exception& e) {
        return failure(e.what());
    } catch (...) {
        return failure("unknown failure");
    }
}

}  // namespace

Response get(const std::string& url, std::chrono::milliseconds timeout) {
    return exchange(url, timeout, [](CURL* handle, char* errbuf, Sink& sink) {
        const CURLcode rc = curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        if (rc != CURLE_OK) return failure(error_text(rc, errbuf, sink));
        return perform(handle, errbuf, sink);
    });
}

Response post_multipart(const std::string& url, const std::vector<FormPart>& parts,
                        std::chrono::milliseconds timeout) {
    return exchange(url, timeout, [&parts](CURL* handle, char* errbuf, Sink& sink) {
        MimePtr mime(curl_mime_init(handle));
        if (!mime) return failure("curl_mime_init failed");
        CURLcode rc = CURLE_OK;
        for (const FormPart& part : parts) {
            curl_mimepart* field = curl_mime_addpart(mime.get());
            if (!field) return failure("curl_mime_addpart failed");
            rc = curl_mime_name(field, part.name.c_str());
            if (rc == CURLE_OK) rc = curl_mime_data(field, part.value.data(), part.value.size());
            if (rc == CURLE_OK && part.filename)
                rc = curl_mime_filename(field, part.filename->c_str());
            if (rc == CURLE_OK && !part.content_type.empty())
                rc = curl_mime_type(field, part.content_type.c_str());
            if (rc != CURLE_OK) return failure(error_text(rc, errbuf, sink));
        }
        // The whole body goes at once: no "Expect: 100-continue" round trip.
        SlistPtr headers(curl_slist_append(nullptr, "Expect:"));
        if (!headers) return failure("curl_slist_append failed");
        rc = curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime.get());
        if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        if (rc != CURLE_OK) return failure(error_text(rc, errbuf, sink));
        return perform(handle, errbuf, sink);
    });
}

}  // namespace vek::http
