/*
 * Gathers what the refs reach into one new pack, then deletes the old files it makes redundant.
 * The order protects concurrent work: the object files are listed first, the refs are read next,
 * the new pack is stored, and only then does deletion start, limited to the first listing. The set
 * of packed ids links the two halves, deciding which loose objects and old packs are covered. A
 * second reading of the refs decides whether pruning may go further and drop unreachable objects
 * too.
 */
#include "morrowfen/transport/repack.h"

#include <unordered_set>

#include "morrowfen/repository/pack_index.h"
#include "morrowfen/repository/reachable.h"
#include "morrowfen/store/parallel.h"
#include "morrowfen/transport/pack_file.h"
#include "morrowfen/transport/progress.h"
#include "morrowfen/transport/services.h"

namespace morrowfen::transport {

using repository::ObjectId;
using IdSet = std::unordered_set<ObjectId, repository::ObjectIdHash>;

namespace {

// A loose object's id from its path "objects/ab/cdef...", if it is one.
std::optional<ObjectId> looseId(std::string_view path) {
  // The length is 49: "objects/", two hex digits, a slash at index 10 and the other 38 digits.
  if (path.size() != 8 + 2 + 1 + 38 || !path.starts_with("objects/") || path[10] != '/') return std::nullopt;
  std::string hex(path.substr(8, 2));
  hex.append(path.substr(11));
  auto id = ObjectId::Parse(hex);
  if (!id) return std::nullopt;
  return *id;
}

Status removeAll(const skarnolith::platform::Context& ctx, store::Writer& store, const std::vector<std::string>& paths) {
  return store::ParallelFor(paths.size(), store::kStoreParallelism,
                            [&](size_t i) { return store.Delete(ctx, paths[i]); });
}

}  // namespace

Result<RepackResult> Repack(const skarnolith::platform::Context& ctx, repository::Repository& repo,
                            store::ReceiveStore& store, const RepackOptions& opts) {
  // What exists before the refs are read: only this can be replaced.
  auto listed = store.List(ctx, "objects");
  if (!listed) return std::unexpected(listed.error());
  auto refs = store.ListRefs(ctx);
  if (!refs) return std::unexpected(refs.error());
  std::vector<ObjectId> tips;
  for (const auto& [name, hex] : *refs) {
    if (auto id = ObjectId::Parse(hex)) tips.push_back(*id);
  }
  // Lets the walk below find packs that other pushes stored since repo last loaded its list.
  if (auto st = repo.ReloadPacks(ctx); !st) return std::unexpected(st.error());

  RepackResult result;
  IdSet packed;
  // Without tips no pack is written and packed stays empty, so no loose object is removed unless
  // pruning.
  if (!tips.empty()) {
    auto objects = repository::ReachableObjects(ctx, repo, tips, {});
    if (!objects) return std::unexpected(objects.error());
    if (opts.Progress) {
      (void)WriteProgressText(*opts.Progress, fmt::format("Counting objects: {}, done.\n", objects->size()));
    }
    auto file = PackFile::Create();
    if (!file) return std::unexpected(file.error());
    std::vector<repository::IndexEntry> entries;
    // Not thin: each delta's base must be in this pack, since the old pack that holds it may be
    // deleted below.
    PackOptions po{.Thin = false, .OfsDelta = true, .Held = nullptr, .Progress = opts.Progress, .Entries = &entries};
    if (auto st = WritePack(ctx, repo, *objects, **file, po); !st) return std::unexpected(st.error());
    // Has to come before Finish, which takes the entries away.
    for (const auto& e : entries) packed.insert(e.Id);
    auto finished = (*file)->Finish(std::move(entries), {});
    if (!finished) return std::unexpected(finished.error());
    // Must succeed before the first deletion, as the old files are the only copies until then.
    if (auto st = (*file)->Store(ctx, store, *finished); !st) return std::unexpected(st.error());
    result.Pack = finished->Name;
    result.Objects = packed.size();
  }

  auto after = store.ListRefs(ctx);
  if (!after) return std::unexpected(after.error());
  // A ref that moved in the meantime may reach objects that the walk did not see, so pruning is
  // dropped for this run.
  const bool refsStill = *after == *refs;
  const bool prune = opts.PruneUnreachable && refsStill;

  std::vector<std::string> indexes, packs, loose;
  for (const auto& path : *listed) {
    if (path.starts_with("objects/pack/")) {
      // If the listing already has a pack of the new one's name, deleting it would delete the pack
      // just stored.
      if (!result.Pack.empty() && path.starts_with("objects/pack/" + result.Pack + ".")) continue;
      if (path.ends_with(".idx")) indexes.push_back(path);
      continue;
    }
    auto id = looseId(path);
    if (id && (prune || packed.count(*id))) loose.push_back(path);
  }
  // An old pack goes when the new one holds all its objects (or, pruning, in any case): index first, so that no
  // reader finds an index without its pack.
  std::vector<char> covered(indexes.size(), 0);
  auto checked = store::ParallelFor(indexes.size(), store::kStoreParallelism, [&](size_t i) -> Status {
    if (prune) {
      covered[i] = 1;
      return {};
    }
    auto data = store.Read(ctx, indexes[i]);
    // An index that vanished after the listing is no error; its entry stays uncovered and nothing
    // is deleted for it.
    if (!data) return data.error().Is(store::ErrNotFound) ? Status{} : Status(std::unexpected(data.error()));
    auto idx = repository::ParsePackIndex(*data);
    if (!idx) return {};  // a damaged index is left for a person to look at
    for (size_t k = 0; k < idx->count(); ++k) {
      // Ids lie end to end, 20 raw bytes each, so k = 2 reads bytes 40 to 59. A single id outside
      // the new pack keeps the whole old pack.
      if (!packed.count(ObjectId::FromRaw(std::string_view(idx->IDs).substr(k * 20, 20)))) return {};
    }
    covered[i] = 1;
    return {};
  });
  if (!checked) return std::unexpected(checked.error());
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (!covered[i]) continue;
    // Cuts the 4 characters of ".idx" to reach the matching ".pack" name.
    std::string base = indexes[i].substr(0, indexes[i].size() - 4);
    packs.push_back(base + ".pack");
    ++result.PacksRemoved;
    if (auto st = store.Delete(ctx, indexes[i]); !st) return std::unexpected(st.error());
  }
  // Starts only after all the covered indexes are gone; a failed deletion above returns with these
  // packs still in place.
  if (auto st = removeAll(ctx, store, packs); !st) return std::unexpected(st.error());
  if (prune) {
    // A pack file without its index (a push that stopped between the two) goes too.
    for (const auto& path : *listed) {
      if (path.starts_with("objects/pack/") && path.ends_with(".pack") &&
          std::find(packs.begin(), packs.end(), path) == packs.end() &&
          (result.Pack.empty() || !path.starts_with("objects/pack/" + result.Pack + "."))) {
        std::string idx = path.substr(0, path.size() - 5) + ".idx";
        // A pack whose index was listed has been dealt with above; only one without an index is
        // deleted here.
        if (std::find(indexes.begin(), indexes.end(), idx) == indexes.end()) {
          if (auto st = store.Delete(ctx, path); !st) return std::unexpected(st.error());
        }
      }
    }
  }
  if (auto st = removeAll(ctx, store, loose); !st) return std::unexpected(st.error());
  result.LooseRemoved = loose.size();
  // Brings repo's view up to date, as it may still know the packs just removed.
  if (auto st = repo.ReloadPacks(ctx); !st) return std::unexpected(st.error());
  return result;
}

}  // namespace morrowfen::transport
