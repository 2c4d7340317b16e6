"""Incremental images for mkupdate: the patch plan and its frames
(docs/updates.md, "Incremental packages").

The target image is cut into blocks. A block already in place is left as
it is; a run of blocks found anywhere in the source (matched by content) is
copied; every other run is a zstd frame, compressed against a window of the
source where that data lived before (zstd's prefix mode, as its
--patch-from does) or alone. The operations are ordered so that a block is
read before another operation writes over it; where no order does it (a
cycle, or an operation that reads blocks it writes), those source blocks go
into the stash, which the update program keeps on the cache before its first
write.
"""
import ctypes
import ctypes.util
import hashlib
import heapq

BLOCK = 4096
MAX_OUTPUT = 1 << 20       # bytes one operation writes (the program's bound)
MAX_PREFIX = 2 << 20       # source bytes a frame may refer to
REGION = 16                # blocks per checked region of the source
LEVEL = 19
WINDOW_LOG = 22            # covers a prefix and an output (3 MiB)
MARGIN = 8                 # blocks of the source on each side of a frame's guess


class DeltaError(Exception):
    pass


class Zstd:
    """The few calls of libzstd that make a frame against a prefix."""
    C_LEVEL, C_WINDOW_LOG, C_CONTENT_SIZE, C_CHECKSUM, C_DICT_ID = 100, 101, 200, 201, 202
    RESET_ALL = 3

    def __init__(self):
        name = ctypes.util.find_library("zstd") or "libzstd.so.1"
        try:
            lib = ctypes.CDLL(name)
        except OSError as e:
            raise DeltaError("libzstd is needed for incremental images (%s)" % e)
        lib.ZSTD_createCCtx.restype = ctypes.c_void_p
        lib.ZSTD_CCtx_setParameter.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        lib.ZSTD_CCtx_setParameter.restype = ctypes.c_size_t
        lib.ZSTD_CCtx_refPrefix.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.ZSTD_CCtx_refPrefix.restype = ctypes.c_size_t
        lib.ZSTD_CCtx_reset.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.ZSTD_CCtx_reset.restype = ctypes.c_size_t
        lib.ZSTD_compress2.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p,
                                       ctypes.c_size_t]
        lib.ZSTD_compress2.restype = ctypes.c_size_t
        lib.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
        lib.ZSTD_compressBound.restype = ctypes.c_size_t
        lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
        lib.ZSTD_versionNumber.restype = ctypes.c_uint
        self.lib = lib
        self.cctx = ctypes.c_void_p(lib.ZSTD_createCCtx())

    def version(self):
        return self.lib.ZSTD_versionNumber()

    def compress(self, data, prefix=b""):
        lib, c = self.lib, self.cctx

        def ok(r):
            if lib.ZSTD_isError(r):
                raise DeltaError("zstd failed (%d)" % r)
            return r
        ok(lib.ZSTD_CCtx_reset(c, self.RESET_ALL))
        for p, v in ((self.C_LEVEL, LEVEL), (self.C_WINDOW_LOG, WINDOW_LOG), (self.C_CONTENT_SIZE, 1),
                     (self.C_CHECKSUM, 0), (self.C_DICT_ID, 0)):
            ok(lib.ZSTD_CCtx_setParameter(c, p, v))
        if prefix:
            ok(lib.ZSTD_CCtx_refPrefix(c, prefix, len(prefix)))
        cap = lib.ZSTD_compressBound(len(data))
        out = ctypes.create_string_buffer(cap)
        n = ok(lib.ZSTD_compress2(c, out, cap, data, len(data)))
        return out.raw[:n]


def sha1(b):
    return hashlib.sha1(b).hexdigest()


class Plan:
    def __init__(self):
        self.text = b""
        self.frames = b""
        self.stash_bytes = 0
        self.source_blocks = 0
        self.target_blocks = 0
        self.copied = self.framed = self.kept = 0


def _blocks(data):
    return [data[i:i + BLOCK] for i in range(0, len(data), BLOCK)]


def _order(ops, nt):
    """The operations in an order that reads each block before it is
    overwritten, and the source blocks to stash where none does."""
    writer = [-1] * nt
    for i, op in enumerate(ops):
        for t in range(op["t"], op["t"] + op["n"]):
            writer[t] = i
    stash = set()
    out_edges = [set() for _ in ops]          # i -> ops that must come after i
    in_blocks = [dict() for _ in ops]         # w -> {reader: [blocks w overwrites]}
    for i, op in enumerate(ops):
        for b in range(op["s"], op["s"] + op["m"]):
            w = writer[b] if b < nt else -1
            if w < 0:
                continue
            if w == i:
                stash.add(b)
            else:
                out_edges[i].add(w)
                in_blocks[w].setdefault(i, []).append(b)
    indeg = [len(in_blocks[w]) for w in range(len(ops))]
    ready = [(op["t"], i) for i, op in enumerate(ops) if indeg[i] == 0]
    heapq.heapify(ready)
    done = [False] * len(ops)
    order = []
    left = len(ops)
    while left:
        if not ready:
            # A cycle: free the operation whose overwritten blocks that
            # others still need are fewest, by stashing those blocks.
            best, cost = None, None
            for w in range(len(ops)):
                if done[w] or indeg[w] == 0:
                    continue
                c = sum(len(bl) for r, bl in in_blocks[w].items() if not done[r])
                if cost is None or c < cost or (c == cost and ops[w]["t"] < ops[best]["t"]):
                    best, cost = w, c
            for r, bl in in_blocks[best].items():
                if not done[r]:
                    stash.update(bl)
                    out_edges[r].discard(best)
            indeg[best] = 0
            heapq.heappush(ready, (ops[best]["t"], best))
            continue
        _, i = heapq.heappop(ready)
        if done[i]:
            continue
        done[i] = True
        left -= 1
        order.append(i)
        for w in out_edges[i]:
            if not done[w]:
                indeg[w] -= 1
                if indeg[w] == 0:
                    heapq.heappush(ready, (ops[w]["t"], w))
    return [ops[i] for i in order], sorted(stash)


def build_image_plan(source, target, frames_entry, zstd=None):
    """The plan (text) and frames (bytes) that turn the image `source`
    into `target`, both a whole number of BLOCK-byte blocks."""
    for what, data in (("source", source), ("target", target)):
        if not data or len(data) % BLOCK:
            raise DeltaError("the %s image has %d bytes: an incremental image needs a whole number of "
                             "%d-byte blocks" % (what, len(data), BLOCK))
    zstd = zstd or Zstd()
    sb, tb = _blocks(source), _blocks(target)
    ns, nt = len(sb), len(tb)
    zero = bytes(BLOCK)
    where = {}
    for i, b in enumerate(sb):
        if b != zero:
            where.setdefault(b, i)
    # m[t]: "keep" (in place), a source block number, or None (to be framed).
    m = [None] * nt
    for t, b in enumerate(tb):
        if t < ns and sb[t] == b:
            m[t] = "keep"
        elif t > 0 and isinstance(m[t - 1], int) and m[t - 1] + 1 < ns and sb[m[t - 1] + 1] == b:
            m[t] = m[t - 1] + 1
        elif b != zero:
            m[t] = where.get(b)
    per = MAX_OUTPUT // BLOCK
    ops = []
    t = 0
    while t < nt:
        if m[t] == "keep":
            t += 1
            continue
        if isinstance(m[t], int):
            s = m[t]
            n = 1
            while t + n < nt and n < per and m[t + n] == s + n:
                n += 1
            # A copy that overlaps itself is cut into pieces that do not,
            # down to 16 blocks (below that, what it reads of itself is stashed).
            gap = abs(s - t)
            if gap < n:
                n = max(gap, min(n, 16))
            ops.append({"kind": "copy", "t": t, "n": n, "s": s, "m": n})
            t += n
            continue
        n = 1
        while t + n < nt and n < per and m[t + n] is None:
            n += 1
        ops.append({"kind": "zstd", "t": t, "n": n})
        t += n
    # Each frame against the source around where its neighbours came from.
    frames = []
    offset = 0
    for i, op in enumerate(ops):
        if op["kind"] != "zstd":
            continue
        t, n = op["t"], op["n"]
        delta = 0
        for probe in list(range(t - 1, max(t - 4096, -1), -1)) + list(range(t + n, min(t + n + 4096, nt))):
            v = m[probe]
            if v == "keep":
                delta = 0
                break
            if isinstance(v, int):
                delta = v - probe
                break
        lo = max(0, min(ns, t + delta - MARGIN))
        hi = min(ns, max(0, t + delta + n + MARGIN))
        if (hi - lo) * BLOCK > MAX_PREFIX:
            hi = lo + MAX_PREFIX // BLOCK
        data = target[t * BLOCK:(t + n) * BLOCK]
        alone = zstd.compress(data)
        against = zstd.compress(data, source[lo * BLOCK:hi * BLOCK]) if hi > lo else None
        if against is not None and len(against) < len(alone):
            op["s"], op["m"], frame = lo, hi - lo, against
        else:
            op["s"], op["m"], frame = 0, 0, alone
        op["offset"], op["length"] = offset, len(frame)
        frames.append(frame)
        offset += len(frame)
    ordered, stash = _order(ops, nt)
    # The source regions the plan relies on: what it reads, and what it keeps.
    needed = set(stash)
    for op in ops:
        needed.update(range(op["s"], op["s"] + op["m"]))
    needed.update(t for t in range(nt) if m[t] == "keep")
    regions = []
    for b in sorted(needed):
        if regions and regions[-1][0] // REGION == b // REGION and regions[-1][0] + regions[-1][1] == b:
            regions[-1][1] += 1
        else:
            regions.append([b, 1])
    lines = ["quokka-patch 1", "# from an image of %d bytes with SHA-1 %s" % (len(source), sha1(source)),
             "block %d" % BLOCK, "source %d" % ns, "target %d" % nt,
             "frames %s %d" % (frames_entry, offset)]
    for start, count in regions:
        lines.append("need %d %d %s" % (start, count, sha1(source[start * BLOCK:(start + count) * BLOCK])))
    for b in stash:
        lines.append("stash %d %s" % (b, sha1(sb[b])))
    plan = Plan()
    for op in ordered:
        digest = sha1(target[op["t"] * BLOCK:(op["t"] + op["n"]) * BLOCK])
        if op["kind"] == "copy":
            lines.append("copy %d %d %d %s" % (op["t"], op["n"], op["s"], digest))
            plan.copied += op["n"]
        else:
            lines.append("zstd %d %d %d %d %d %d %s" % (op["t"], op["n"], op["s"], op["m"], op["offset"],
                                                      op["length"], digest))
            plan.framed += op["n"]
    plan.kept = sum(1 for v in m if v == "keep")
    plan.text = ("\n".join(lines) + "\n").encode()
    plan.frames = b"".join(frames)
    plan.stash_bytes = len(stash) * BLOCK
    plan.source_blocks, plan.target_blocks = ns, nt
    plan.source_sha1 = sha1(source)
    return plan


# ---- mkupdate info ----------------------------------------------------------------

def describe_patch(fields, z):
    """An incremental image step in words: what it needs and carries."""
    try:
        plan = z.read(fields["entry"]).decode("ascii", "replace").splitlines()
    except KeyError:
        return "update %s in place (its plan %s is NOT in the package)" % (fields["root"], fields["entry"])
    words = {}
    source = "?"
    for line in plan:
        f = line.split()
        if not f:
            continue
        if line.startswith("# from an image of"):
            source = "%s bytes, SHA-1 %s" % (f[5], f[9][:12])
        words[f[0]] = words.get(f[0], 0) + 1
        if f[0] in ("block", "frames"):
            words[f[0] + "_value"] = f[-1]
    block = int(words.get("block_value", BLOCK))
    return ("update %s in place from the image it holds (%s) to %s bytes, SHA-1 %s: %d copies, %d zstd "
            "frames (%s bytes), %d blocks stashed on the cache (%d bytes)" % (
                fields["root"], source, fields["size"], fields["sha1"][:12], words.get("copy", 0),
                words.get("zstd", 0), words.get("frames_value", "?"), words.get("stash", 0),
                words.get("stash", 0) * block))


def describe_patchtree(fields, z):
    try:
        plan = z.read(fields["entry"]).decode("ascii", "replace").splitlines()
    except KeyError:
        return "update the files at %s (the plan %s is NOT in the package)" % (fields["target"], fields["entry"])
    count = {}
    for line in plan[1:]:
        f = line.split()
        if f:
            count[f[0]] = count.get(f[0], 0) + 1
    return ("update the files %s holds: %d kept, %d patched against the installed file, %d paths deleted "
            "(each kept or patched file must hold the old version)" % (
                fields["target"], count.get("keep", 0), count.get("patch", 0), count.get("gone", 0)))
