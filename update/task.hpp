#pragma once

#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "update/announcement.hpp"
#include "update/context.hpp"
#include "update/download.hpp"

// The update task: from an announcement to an installed build.
namespace update {

// The first step of every update task: records the version as started, then
// refuses a version text outside the form of parse_version, one that is not newer than the running one (or than the one
// a swap of this run installed), a download URL that is not secure, and a
// process running setuid or setgid, with the messages the task prints.
base::Result<void> check_update_acceptable(UpdaterContext& context,
                                             const UpdateMetadata& metadata);

// The download half of an update task: the acceptance test, the signed
// release statement (before any byte is fetched), the location the build
// would be installed in, the download of exactly the signed length straight
// into a staging file beside the executable, hashed on the way, and the
// digest check. Prints the progress lines; the error carries the task's
// failure message. Blocks the calling worker thread.
base::Result<StagedBuild> download_and_verify(UpdaterContext& context,
                                                const UpdateMetadata& metadata);

// Replaces the running executable with the completed `staged` build, after
// checking its digest once more against the announced digest text
// (untrimmed) and the version against the one already installed in this
// run; see swap_executable for the steps. Takes the folder's lock without
// blocking (see UpdaterSettings::lock_patience) and without holding up
// quiesce(). Prints the success line. Only one swap of a context runs at a
// time, and none starts once the context is quiesced. Blocks the calling
// worker thread.
base::Result<void> apply_binary_swap(UpdaterContext& context, StagedBuild& staged,
                                       const UpdateMetadata& metadata);

// apply_binary_swap of `bytes`, staged first.
base::Result<void> apply_binary_swap(UpdaterContext& context, std::string_view bytes,
                                       const UpdateMetadata& metadata);

// Handles one received announcement: a newer version not yet started in this
// run starts its update task, detached, on the context's runtime, and prints
// the announcement line first when the announcement passes the acceptance
// test and its signed release statement (a refused one is reported by its
// task alone); anything else is ignored silently. Never waits and never
// fails; safe from any thread.
void handle_update_announcement(const std::shared_ptr<UpdaterContext>& context,
                                const UpdateMetadata& metadata);

// The whole update task: download_and_verify, then apply_binary_swap; a
// failure prints its one "[OTA UPDATER]" line on standard error. Blocks the
// worker thread it runs on.
void run_update_task(const std::shared_ptr<UpdaterContext>& context, UpdateMetadata metadata);

}  // namespace update
