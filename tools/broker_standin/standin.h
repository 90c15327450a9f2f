// A stand-in broker speaking the wire contract in docs/broker-api.md, with all
// of its state in memory and an admin surface that tests use to script it.
//
// Development tool only: never linked into the agent's programs.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::standin {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

struct Device {
    std::string id;
    std::string token;
    std::string platform;
    std::string wg_public_key;
    std::string hostname;
    std::string agent_version;
    std::optional<std::string> principal;
    bool principal_bound = false;
    bool revoked = false;
    std::optional<std::string> verdict;
    Json diagnostics;  // served as sent by the admin; null for none
    Json flow_window;  // the served window document; null for none
    Json host_policy;  // null: use the global one
};

struct EnrollmentCode {
    std::string principal;
    std::optional<std::string> directory_user_id;
    std::optional<std::string> device_id;  // pinned to this device
    bool used = false;
    bool withdrawn = false;
};

struct SignInFlow {
    enum class State { Pending, Approved, Denied, Expired, Consumed };
    std::string device_code;
    std::string user_code;
    std::string device_id;
    State state = State::Pending;
    Clock::time_point expires_at;
    int interval = 5;
    std::optional<Clock::time_point> last_poll;
    bool slow_down_next = false;
    std::string principal;
    std::string directory_user_id;
};

struct Session {
    std::string principal;
    std::string directory_user_id;
    std::string device_id;
    std::string enrollment_code;
    Clock::time_point issued_at;
    Clock::time_point expires_at;
    bool revoked = false;
};

// A scripted answer that takes precedence over the real route.
struct Script {
    std::string method;  // empty: any
    std::string path;    // exact path, without the query
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    double hang_seconds = 0;
    std::string location;
    int times = -1;  // -1: until removed
};

struct Recorded {
    std::string method;
    std::string path;
    std::string query;
    bool authorized = false;
};

class Standin {
  public:
    Standin(std::string provisioning_key, std::string admin_token, bool auto_approve);

    // The public origin, once the TLS server is bound ("https://127.0.0.1:PORT").
    void set_origin(std::string origin);

    void register_broker(httplib::Server& server);
    void register_admin(httplib::Server& server);

    // The start-up file and POST /admin/config share one shape.
    void apply_config(const Json& config);

    // Wakes every scripted hang; called on shutdown.
    void stop();

  private:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    httplib::Server::HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res);
    Device* authorize_device(const httplib::Request& req, httplib::Response& res,
                             const std::string& path_device);
    Device* device_for_token(const httplib::Request& req);
    Json documents_for(const Device& device) const;
    Json grade(const Json& signals) const;
    Json mint_sign_in_grant(SignInFlow& flow);

    void enroll(const httplib::Request& req, httplib::Response& res);
    void enroll_requirements(const httplib::Request& req, httplib::Response& res);
    void identity(const httplib::Request& req, httplib::Response& res);
    void posture(const httplib::Request& req, httplib::Response& res);
    void connect(const httplib::Request& req, httplib::Response& res);
    void heartbeat(const httplib::Request& req, httplib::Response& res);
    void flows(const httplib::Request& req, httplib::Response& res);
    void log_tail(const httplib::Request& req, httplib::Response& res);
    void device_authorize(const httplib::Request& req, httplib::Response& res);
    void device_lookup(const httplib::Request& req, httplib::Response& res);
    void device_token(const httplib::Request& req, httplib::Response& res);
    void session_introspect(const httplib::Request& req, httplib::Response& res);
    void session_refresh(const httplib::Request& req, httplib::Response& res);
    void session_revoke(const httplib::Request& req, httplib::Response& res);
    void update_manifest(const httplib::Request& req, httplib::Response& res);
    void update_download(const httplib::Request& req, httplib::Response& res, bool signature);
    void support_bundle(const httplib::Request& req, httplib::Response& res);
    void host_policy(const httplib::Request& req, httplib::Response& res);
    void user_request(const httplib::Request& req, httplib::Response& res, const char* kind);

    void admin(httplib::Server& server, const char* method, const char* pattern,
               std::function<Json(const httplib::Request&, const Json&)> handler);

    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;

    std::string origin_;
    std::string admin_token_;
    std::string org_id_ = "org-standin";
    std::map<std::string, int> provisioning_keys_;  // key -> uses left (-1: unlimited)
    bool require_code_ = false;
    bool auto_approve_ = false;
    std::string auto_principal_ = "user@standin.test";
    std::string auto_directory_user_ = "u-standin";
    std::optional<std::string> verification_origin_;  // to serve a page elsewhere
    int sign_in_interval_ = 5;
    int sign_in_ttl_ = 600;
    int session_ttl_ = 3600;
    int slow_down_increment_ = 5;
    bool enforce_interval_ = true;
    Json sign_in_sources_;
    Json grant_;
    std::optional<Json> required_signals_;  // null: serve no requirements
    std::optional<std::string> forced_verdict_;
    Json agent_policy_;  // null: none served
    Json update_;        // null: nothing offered
    std::string artifact_;
    std::string signature_;
    Json host_policy_;  // null: 404

    std::map<std::string, Device> devices_;
    std::map<std::string, std::string> tokens_;  // device token -> device id
    std::map<std::string, EnrollmentCode> codes_;
    std::map<std::string, SignInFlow> flows_;  // by device code
    std::map<std::string, Session> sessions_;  // by session token
    std::vector<Script> scripts_;
    std::vector<Recorded> requests_;
    Json bundles_ = Json::array();
    bool bundle_ids_ = true;  // false: the intake answers without a bundle_id
    Json flow_reports_ = Json::array();
    std::vector<std::string> flow_scope_ = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                            "fc00::/7"};
    Json log_tails_ = Json::array();
    Json connection_answers_ = Json::array();
    Json access_requests_ = Json::array();
    int counter_ = 0;
};

}  // namespace quillmarsh::standin
