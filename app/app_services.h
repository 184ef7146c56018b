// The module objects that App owns, and the hooks each group of bound methods provides.
// Each module's engineer adds their members here and implements their hooks in their bind_*.cpp.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "api/requester.h"
#include "api/server_select.h"
#include "api/service_client.h"
#include "app/app.h"
#include "app/service_status.h"
#include "config/identity.h"
#include "download/downloader.h"
#include "transfer/transfer_control.h"

namespace vt {

// Upload jobs under transfer control: a job is registered when StartUpload answers and taken up
// by its listener (app/bind_transfers.cpp).
struct UploadJobs {
  TransferController controller{"upload"};
  std::mutex mu;
  std::map<std::string, std::shared_ptr<TransferSignal>> pending;
  std::shared_ptr<TransferSignal> Register(const std::string& jobId, const std::string& label);
  std::shared_ptr<TransferSignal> Take(const std::string& jobId);
};

struct AppServices {
  // Stopped when the program closes: the retry waits of service calls made outside a transfer
  // (the update check, a sign-in) end then instead of holding the exit for minutes.
  TransferSignal closing;
  // --- service client and identity (bind_account.cpp)
  // The request envelope every module sends through; set by AttachAccount, never null after it.
  api::Requester* requester = nullptr;
  std::unique_ptr<api::ServerSelector> servers;  // GetServer: decided once per process
  std::unique_ptr<api::ServiceClient> client;    // the envelope behind `requester`
  std::unique_ptr<Identity> identity;            // user name, sign-in, login record
  // The pause between learning of a newer version at start-up and telling the page (3 s);
  // replaceable by tests.
  std::function<void(std::chrono::seconds)> updateNoticeWait;
  // --- upload (bind_upload.cpp, bind_transfers.cpp)
  UploadJobs uploads;
  // --- download (bind_download.cpp)
  std::unique_ptr<Downloader> downloader;  // download entry points and the download handler
  // --- service reachability (bind_status.cpp); last, so it goes first: its prober uses `servers`
  std::unique_ptr<ServiceStatus> status;
};

// Called by App's constructor, in this order, to create each module's objects.
void AttachAccount(App& app);
void AttachUpload(App& app);
void AttachDownload(App& app);
void AttachStatus(App& app);  // after AttachAccount: observes its service client

// Start-up steps owned by the modules.
std::string AppGetUsername(App& app);                      // settles the user name (may register a temporary user)
UploadSystemUserInfo AppSystemUserInfo(App& app);          // describes this machine and account
void StartUpdateCheckWorker(App& app);                     // the background update check (runs on app.workers)
void onStartUpload(App& app, const nlohmann::json& args);  // bind_transfers.cpp
// StartUpload's bound method: the answer carries the new job's "job_id".
Result<nlohmann::json> StartUploadJob(App& app, const nlohmann::json& args);
// Stall limits and the retry budget from the settings record ("stall_bytes_per_second",
// "stall_seconds", "service_call_timeout_seconds", "retry_budget_seconds"; defaults where unset
// or out of range).
void ApplyTransferSettings(App& app);
// The retry policy of every request from the live settings ("max_retries").
void ApplyRetrySettings(App& app);
// Removes what downloads of earlier, killed runs left behind (their journals say what).
void CleanUpInterruptedDownloads();
// Removes partial download files and upload records kept longer than "resume_keep_days" (7 unless
// the settings file says otherwise; read by ApplyTransferSettings).
void ExpireKeptTransfers();
// Cancels every running transfer and waits up to `limit` for them to end (closing the program).
bool CancelAllTransfers(App& app, std::chrono::milliseconds limit);
void onStartDownloadTaskFile(App& app, const nlohmann::json& args);
// Start-up and shut-down of the reachability events (bind_status.cpp).
void StartServiceStatus(App& app, shell::Context& ctx);
void StopServiceStatus(App& app);
// Desktop notices of finished uploads and downloads (notices.cpp).
void StartCompletionNotices(App& app, shell::Context& ctx);
std::pair<std::string, std::string> UploadNotice(const std::string& uuid);
std::pair<std::string, std::string> DownloadNotice(const nlohmann::json& record);
// The folder the task was last downloaded into whole, when it is still there; else "" (bind_verify.cpp).
std::string LastFolderOf(const std::string& taskUuid);
// Shut-down step: rewrites the login record.
Status AppUpdateLastActivity(App& app);

}  // namespace vt
