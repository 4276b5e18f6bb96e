-- crosstalk.lua: Wireshark and tshark dissectors for what the crosstalk
-- programs put on the wire in formats of their own.
--
--   ct253   the segment of the raw-IP transport: the whole payload of an IPv4
--           datagram of protocol 253 (transport/transport.hpp)
--   ctaddr  the 16-byte address record on TCP: the station master's platform
--           reply (from port 8000) and a connect-back client's address record
--           (to port 8002)
--   ctrpc   the ONC RPC calls and replies of our programs MATHPROG (ArithPlan,
--           TriCalc) and SQUARE_PROG, header, arguments and results
--
-- Load it for one run:    tshark -X lua_script:wireshark/crosstalk.lua -r FILE.pcap
-- or for good:            ./crosstalk dissector   (copies it into your plugin folder)
--
-- Filters: ct253, ct253.flags == 1 (requests), ct253.kind == "data",
-- ct253.text contains "message", ctaddr.port == 8001, ctaddr.role == "platform reply",
-- ctrpc.procedure == "OPERATE".
-- See wireshark/README.md for every field.

-- Installed as a plugin and given with -X lua_script: as well, the script
-- runs twice in one Lua state; the second run would register the protocols
-- again, which Wireshark refuses. The copy that came first stays. Each
-- script runs with globals of its own, so the mark goes into the shared _G.
if rawget(_G, "crosstalk_dissectors_loaded") then return end
rawset(_G, "crosstalk_dissectors_loaded", true)

-- Bytes from the wire, fit for one line of the Info column: control bytes
-- and DEL as \xNN (a newline would split tshark's one line per packet),
-- and the quote and backslash escaped so the text reads back unambiguously.
local function shown(bytes)
    return (bytes:gsub('[%c\127"\\]', function(c)
        if c == '"' or c == "\\" then return "\\" .. c end
        return string.format("\\x%02X", c:byte())
    end))
end

---------------------------------------------------------------- ct253

local ct253 = Proto("ct253", "crosstalk raw-IP transport segment (IPv4 protocol 253)")

-- Flags, one byte each on the wire; ct253.flags folds them into one number
-- with a bit per byte that is not 0, so a single filter names a kind.
local FLAG_REQ, FLAG_ACCEPT, FLAG_ACK, FLAG_DATA = 1, 2, 4, 8
local kinds = {
    [FLAG_REQ] = "request",
    [FLAG_ACCEPT] = "accept",
    [FLAG_ACK] = "acknowledgement",
    [FLAG_DATA] = "data",
}

local HANDSHAKE_SIZE = 8  -- ports and flags only
local HEADER_SIZE = 12    -- with seq_no and reserved, in data segments
local SEGMENT_SIZE = 1000 -- every data segment, whatever its text

local f = ct253.fields
-- Multi-byte fields travel in the sender's byte order: little-endian on the
-- x86-64 and arm64 machines the suite runs on.
f.srcport = ProtoField.uint16("ct253.srcport", "Source port label", base.DEC)
f.dstport = ProtoField.uint16("ct253.dstport", "Destination port label", base.DEC)
f.flags = ProtoField.uint8("ct253.flags", "Flags", base.HEX, {
    [FLAG_REQ] = "request", [FLAG_ACCEPT] = "accept", [FLAG_ACK] = "acknowledgement",
    [FLAG_DATA] = "data"}, nil, "1 request, 2 accept, 4 acknowledgement, 8 data (a bit per flag byte that is not 0)")
f.req = ProtoField.uint8("ct253.req", "Request flag", base.DEC)
f.accept = ProtoField.uint8("ct253.accept", "Accept flag", base.DEC)
f.ack = ProtoField.uint8("ct253.ack", "Acknowledgement flag", base.DEC)
f.data = ProtoField.uint8("ct253.data", "Data flag", base.DEC)
f.kind = ProtoField.string("ct253.kind", "Kind")
f.seq = ProtoField.uint16("ct253.seq", "Sequence number", base.DEC)
f.reserved = ProtoField.uint16("ct253.reserved", "Reserved", base.HEX)
f.len = ProtoField.uint16("ct253.len", "Payload length", base.DEC, nil, nil,
    "bytes behind the header: the text and the zero bytes that fill the segment")
f.payload = ProtoField.bytes("ct253.payload", "Payload")
f.text = ProtoField.string("ct253.text", "Text", base.ASCII, "the payload up to its first zero byte")

local e_short = ProtoExpert.new("ct253.short", "Segment shorter than its 8-byte handshake header",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_size = ProtoExpert.new("ct253.size", "Segment of an unexpected length for its kind",
    expert.group.PROTOCOL, expert.severity.WARN)
local e_flags = ProtoExpert.new("ct253.flags.unusual", "Not exactly one flag set",
    expert.group.PROTOCOL, expert.severity.NOTE)
local e_reserved = ProtoExpert.new("ct253.reserved.nonzero", "Reserved is not 0",
    expert.group.PROTOCOL, expert.severity.WARN)
ct253.experts = { e_short, e_size, e_flags, e_reserved }

-- How a learner names each kind of segment.
local kind_names = {
    request = "connection request",
    accept = "accept",
    acknowledgement = "acknowledgement",
}

function ct253.dissector(buf, pinfo, tree)
    -- What the segment says goes by its reported length (the IPv4 total
    -- length less the header); what is read goes by what was captured, which
    -- a short snap length cuts.
    local len = buf:reported_len()
    local captured = buf:len()
    pinfo.cols.protocol = "CT253"
    local t = tree:add(ct253, buf(), "crosstalk segment")
    if len < HANDSHAKE_SIZE then
        t:add_proto_expert_info(e_short)
        pinfo.cols.info = "Malformed segment (" .. len .. " bytes)"
        return captured
    end
    if captured < HANDSHAKE_SIZE then
        pinfo.cols.info = "Segment of " .. len .. " bytes, header not captured"
        return captured
    end

    local src = buf(0, 2):le_uint()
    local dst = buf(2, 2):le_uint()
    t:add_le(f.srcport, buf(0, 2))
    t:add_le(f.dstport, buf(2, 2))

    local flags = 0
    for i, bit in ipairs({ FLAG_REQ, FLAG_ACCEPT, FLAG_ACK, FLAG_DATA }) do
        if buf(3 + i, 1):uint() ~= 0 then flags = flags + bit end
    end
    local ft = t:add(f.flags, buf(4, 4), flags)
    ft:set_generated()
    ft:add(f.req, buf(4, 1))
    ft:add(f.accept, buf(5, 1))
    ft:add(f.ack, buf(6, 1))
    ft:add(f.data, buf(7, 1))
    local kind = kinds[flags] or "unusual"
    t:add(f.kind, buf(4, 4), kind):set_generated()
    if kinds[flags] == nil then t:add_proto_expert_info(e_flags) end

    local said = kind_names[kind] or "segment with flags " .. string.format("0x%02x", flags)
    local info = string.format("%d → %d", src, dst)
    if flags == FLAG_DATA then
        said = "data segment of " .. len .. " bytes"
        if len < HEADER_SIZE then
            t:add_proto_expert_info(e_size, "Data segment without seq_no and reserved")
        elseif captured >= HEADER_SIZE then
            local seq = buf(8, 2):le_uint()
            t:add_le(f.seq, buf(8, 2))
            local rt = t:add_le(f.reserved, buf(10, 2))
            if buf(10, 2):le_uint() ~= 0 then rt:add_proto_expert_info(e_reserved) end
            local payload_len = len - HEADER_SIZE
            local have = math.min(payload_len, captured - HEADER_SIZE)
            local lt = have > 0 and t:add(f.len, buf(HEADER_SIZE, have), payload_len)
                or t:add(f.len, payload_len)
            lt:set_generated()
            local text = ""
            if have > 0 then
                t:add(f.payload, buf(HEADER_SIZE, have))
                local raw = buf(HEADER_SIZE, have):raw()
                local nul = raw:find("\0", 1, true)
                local text_len = nul and nul - 1 or #raw
                if text_len > 0 then
                    text = raw:sub(1, text_len)
                    t:add(f.text, buf(HEADER_SIZE, text_len))
                end
            end
            info = info .. string.format(", seq %d: \"%s\"", seq, shown(text))
        end
        if len ~= SEGMENT_SIZE then
            t:add_proto_expert_info(e_size, "Data segment of " .. len .. " bytes, not 1000")
        end
    elseif len ~= HANDSHAKE_SIZE then
        t:add_proto_expert_info(e_size, "Handshake segment of " .. len .. " bytes, not 8")
    end
    t:append_text(": " .. said)
    pinfo.cols.info = said .. " " .. info
    return captured
end

DissectorTable.get("ip.proto"):add(253, ct253)

---------------------------------------------------------------- ctaddr

local ctaddr = Proto("ctaddr", "crosstalk address record (16-byte IPv4 socket address)")

local STATION_PORT = 8000   -- DepotControl: each train gets a platform reply
local CASEFOLDER_PORT = 8002 -- CaseFolder: each client sends its address record
local RECORD_SIZE = 16
local AF_INET = 2

local a = ctaddr.fields
a.role = ProtoField.string("ctaddr.role", "Role")
a.family = ProtoField.uint16("ctaddr.family", "Address family (host byte order)", base.DEC,
    { [AF_INET] = "AF_INET" })
a.port = ProtoField.uint16("ctaddr.port", "Port", base.DEC)
a.addr = ProtoField.ipv4("ctaddr.addr", "Address")
a.zero = ProtoField.bytes("ctaddr.zero", "Padding (sin_zero)")

-- The record is the layout of struct sockaddr_in: the family in the sender's
-- byte order, port and address in network order, eight bytes of padding.
-- Other traffic on these ports (the pool's greetings share port 8000) is left
-- to the other dissectors.
function ctaddr.dissector(buf, pinfo, tree)
    local role
    if pinfo.src_port == STATION_PORT then
        role = "platform reply"
    elseif pinfo.dst_port == CASEFOLDER_PORT then
        role = "connect-back address"
    else
        return 0
    end
    if buf:reported_len() ~= RECORD_SIZE or buf:len() < RECORD_SIZE
        or buf(0, 2):le_uint() ~= AF_INET then
        return 0
    end

    pinfo.cols.protocol = "CTADDR"
    local t = tree:add(ctaddr, buf(), "crosstalk address record")
    t:add(a.role, buf(), role):set_generated()
    t:add_le(a.family, buf(0, 2))
    t:add(a.port, buf(2, 2))
    t:add(a.addr, buf(4, 4))
    t:add(a.zero, buf(8, 8))
    pinfo.cols.info = string.format("%s: %s:%d", role:gsub("^%l", string.upper),
        tostring(buf(4, 4):ipv4()), buf(2, 2):uint())
    return RECORD_SIZE
end

local tcp_port = DissectorTable.get("tcp.port")
tcp_port:add(STATION_PORT, ctaddr)
tcp_port:add(CASEFOLDER_PORT, ctaddr)

---------------------------------------------------------------- ctrpc

-- The suite's ONC RPC programs, call and reply, header and body: ArithPlan
-- and TriCalc (MATHPROG) and square (SQUARE_PROG).
--
-- Wireshark keeps its RPC programs in a table that Lua cannot add to (the
-- rpc.call and rpc.reply dissector tables are keyed by a C structure), and
-- its RPC dissector skips programs it does not know unless told to with
-- rpc.dissect_unknown_programs. So ctrpc reads these messages whole, after
-- the other dissectors (below): a call to one of our program numbers, and a
-- reply to such a call in the same conversation.

local ctrpc = Proto("ctrpc", "crosstalk RPC (MATHPROG, SQUARE_PROG)")

local MATHPROG = 0x21111111    -- ArithPlan and TriCalc: one program number for both
local SQUARE_PROG = 0x31230000
local OPERATION_SIZE = 12      -- TriCalc's Operation: operand1, operand2, opcode
local OPERATIONS_SIZE = 100    -- ArithPlan's operations: 25 ints
local MAX_AUTH = 400           -- the largest credential or verifier body
local RPC_CALL, RPC_REPLY = 0, 1

local program_names = { [MATHPROG] = "MATHPROG", [SQUARE_PROG] = "SQUARE_PROG" }
local operators = { [1] = "add", [2] = "subtract", [3] = "multiply", [4] = "divide" }
local accept_states = {
    [0] = "success", [1] = "program unavailable", [2] = "program version mismatch",
    [3] = "procedure unavailable", [4] = "garbage arguments", [5] = "system error",
}

local r = ctrpc.fields
r.mark = ProtoField.uint32("ctrpc.mark", "Record mark", base.HEX, nil, nil,
    "over TCP: last-fragment bit and the record's length")
r.xid = ProtoField.uint32("ctrpc.xid", "XID", base.HEX)
r.type = ProtoField.uint32("ctrpc.type", "Message type", base.DEC, { [0] = "call", [1] = "reply" })
r.rpcvers = ProtoField.uint32("ctrpc.rpcvers", "RPC version")
r.program = ProtoField.uint32("ctrpc.program", "Program", base.HEX, program_names)
r.version = ProtoField.uint32("ctrpc.version", "Program version")
r.proc = ProtoField.uint32("ctrpc.proc", "Procedure number")
r.cred = ProtoField.bytes("ctrpc.cred", "Credential (flavor, length, body)")
r.verf = ProtoField.bytes("ctrpc.verf", "Verifier (flavor, length, body)")
r.reply_state = ProtoField.uint32("ctrpc.reply_state", "Reply state", base.DEC,
    { [0] = "accepted", [1] = "denied" })
r.accept_state = ProtoField.uint32("ctrpc.accept_state", "Accept state", base.DEC, accept_states)
r.call_frame = ProtoField.uint32("ctrpc.call_frame", "Call in frame")
r.reply_frame = ProtoField.uint32("ctrpc.reply_frame", "Reply in frame")
r.procedure = ProtoField.string("ctrpc.procedure", "Procedure", base.ASCII,
    "OPERATE, MATHPROC or SQUAREPROC: MATHPROG's two are told apart by the argument's length")
r.message = ProtoField.string("ctrpc.message", "Message")
r.operand1 = ProtoField.int32("ctrpc.operand1", "operand1")
r.operand2 = ProtoField.int32("ctrpc.operand2", "operand2")
r.opcode = ProtoField.int32("ctrpc.opcode", "opcode", base.DEC, operators)
r.head1 = ProtoField.int32("ctrpc.head1", "head1 (operator)", base.DEC, operators)
r.head2 = ProtoField.int32("ctrpc.head2", "head2 (items used)")
r.item = ProtoField.int32("ctrpc.item", "item")
r.tail1 = ProtoField.int32("ctrpc.tail1", "tail1 (final result)")
r.tail2 = ProtoField.int32("ctrpc.tail2", "tail2 (steps without a result)")
r.tail3 = ProtoField.int32("ctrpc.tail3", "tail3 (steps that wrapped)")
r.value = ProtoField.int32("ctrpc.value", "value")
r.result = ProtoField.int32("ctrpc.result", "result")

-- Calls seen, by conversation and XID, so that a reply is read as the
-- result of the procedure its call named; and the frame of each reply, for
-- the call to point at (tshark -2 reads the capture twice). Emptied for
-- every new capture.
local calls, reply_frames = {}, {}
function ctrpc.init()
    calls, reply_frames = {}, {}
end

local function padded(n)
    return math.floor((n + 3) / 4) * 4
end

-- A credential or verifier at `at` (flavor, length, body), added under `t`
-- as `field`; returns where the next item starts, or nil if it does not fit
-- before `stop` or is longer than the protocol allows.
local function auth(t, buf, at, stop, field)
    if at + 8 > stop then return nil end
    local n = buf(at + 4, 4):uint()
    if n > MAX_AUTH or at + 8 + padded(n) > stop then return nil end
    if t then t:add(field, buf(at, 8 + padded(n))) end
    return at + 8 + padded(n)
end

local function int(t, buf, at, field)
    t:add(field, buf(at, 4))
    return buf(at, 4):int()
end

local function plan(t, buf, at)
    local head1 = int(t, buf, at, r.head1)
    int(t, buf, at + 4, r.head2)
    for i = 0, 19 do int(t, buf, at + 8 + 4 * i, r.item) end
    local result = int(t, buf, at + 88, r.tail1)
    int(t, buf, at + 92, r.tail2)
    int(t, buf, at + 96, r.tail3)
    return result
end

-- The procedure a call names: SQUAREPROC, or for MATHPROG the one whose
-- argument has this length. Adds the arguments under `t`; returns the
-- procedure's name and the call as a learner says it, e.g. "OPERATE(3, 4, 1)".
local function read_arguments(t, buf, c, at, size)
    if c.proc == 0 then return "NULL", "NULL()" end
    if c.vers == 1 and c.proc == 1 then
        if c.prog == SQUARE_PROG and size == 4 then
            return "SQUAREPROC", string.format("SQUAREPROC(%d)", int(t, buf, at, r.value))
        elseif c.prog == MATHPROG and size == OPERATION_SIZE then
            local a = int(t, buf, at, r.operand1)
            local b = int(t, buf, at + 4, r.operand2)
            local op = int(t, buf, at + 8, r.opcode)
            return "OPERATE", string.format("OPERATE(%d, %d, %d)", a, b, op)
        elseif c.prog == MATHPROG and size == OPERATIONS_SIZE then
            plan(t, buf, at)
            return "MATHPROC", "MATHPROC(25 integers)"
        end
    end
    local name = string.format("%s version %d procedure %d", program_names[c.prog], c.vers, c.proc)
    return name, string.format("%s(%d bytes)", name, size)
end

-- What a successful reply to `procedure` says, its fields under `t`.
local function read_results(t, buf, procedure, at, size)
    if procedure == "NULL" and size == 0 then return "done" end
    if (procedure == "SQUAREPROC" or procedure == "OPERATE") and size == 4 then
        return tostring(int(t, buf, at, r.result))
    end
    if procedure == "MATHPROC" and size == OPERATIONS_SIZE then
        return string.format("25 integers, result %d", plan(t, buf, at))
    end
    if procedure == "MATHPROC" and size == 4 then
        -- TriCalcServer's answer: it read the plan's first 12 bytes as an
        -- Operation, and the caller cannot decode one int as 25.
        return string.format("%d (one integer, not the 25 of an operations record)",
            int(t, buf, at, r.result))
    end
    return string.format("%d bytes", size)
end

-- The conversation and XID a call is filed under; a reply looks its call up
-- with the ends swapped.
local function call_key(pinfo, xid, is_reply)
    local a = tostring(pinfo.src) .. ":" .. pinfo.src_port
    local b = tostring(pinfo.dst) .. ":" .. pinfo.dst_port
    if is_reply then a, b = b, a end
    return a .. ">" .. b .. "#" .. xid
end

-- Looks at one RPC message of `size` bytes at `at` (behind its record mark
-- at `mark`, over TCP). Returns nil unless it is a call to one of our
-- programs or the reply to one; else a function that adds it to the tree
-- and returns what it says, for the Info column.
local function read_message(buf, pinfo, mark, at, size)
    local stop = at + size
    if size < 12 or stop > buf:len() then return nil end
    local xid = buf(at, 4):uint()
    local kind = buf(at + 4, 4):uint()
    local c

    if kind == RPC_CALL then
        if size < 40 or buf(at + 8, 4):uint() ~= 2 then return nil end
        c = { prog = buf(at + 12, 4):uint(), vers = buf(at + 16, 4):uint(),
              proc = buf(at + 20, 4):uint() }
        if program_names[c.prog] == nil then return nil end
        local verf = auth(nil, buf, at + 24, stop)
        if verf == nil or auth(nil, buf, verf, stop) == nil then return nil end
    elseif kind == RPC_REPLY then
        c = calls[call_key(pinfo, xid, true)]
        if c == nil then return nil end
    else
        return nil
    end

    return function(tree)
        local start = mark or at
        local t = tree:add(ctrpc, buf(start, stop - start))
        if mark then t:add(r.mark, buf(mark, 4)) end
        t:add(r.xid, buf(at, 4))
        t:add(r.type, buf(at + 4, 4))
        local said
        if kind == RPC_CALL then
            t:add(r.rpcvers, buf(at + 8, 4))
            t:add(r.program, buf(at + 12, 4))
            t:add(r.version, buf(at + 16, 4))
            t:add(r.proc, buf(at + 20, 4))
            local verf = auth(t, buf, at + 24, stop, r.cred)
            local args = auth(t, buf, verf, stop, r.verf)
            local procedure
            procedure, said = read_arguments(t, buf, c, args, stop - args)
            t:add(r.procedure, procedure):set_generated()
            local key = call_key(pinfo, xid, false)
            calls[key] = { procedure = procedure, said = said, frame = pinfo.number }
            if reply_frames[key] then t:add(r.reply_frame, reply_frames[key]):set_generated() end
            t:set_text("crosstalk RPC call: " .. said)
        else
            t:add(r.procedure, c.procedure):set_generated()
            t:add(r.call_frame, c.frame):set_generated()
            reply_frames[call_key(pinfo, xid, true)] = pinfo.number
            t:add(r.reply_state, buf(at + 8, 4))
            local p = buf(at + 8, 4):uint() == 0 and auth(t, buf, at + 12, stop, r.verf)
            if buf(at + 8, 4):uint() ~= 0 then
                said = c.said .. " refused: call denied"
            elseif p == nil or p + 4 > stop then
                said = c.said .. " → malformed reply"
            else
                t:add(r.accept_state, buf(p, 4))
                local state = buf(p, 4):uint()
                if state ~= 0 then
                    said = c.said .. " refused: " .. (accept_states[state] or "accept state " .. state)
                else
                    said = c.said .. " → " .. read_results(t, buf, c.procedure, p + 4, stop - p - 4)
                end
            end
            t:set_text("crosstalk RPC reply: " .. said)
        end
        t:add(r.message, said):set_generated()
        return said
    end
end

-- One UDP datagram holds one message; a TCP segment one or more records,
-- each behind a 4-byte mark (last-fragment bit and length). Our programs'
-- records are a few hundred bytes and go out in one write each: a record of
-- several fragments, or one split over segments, is left alone.
local function dissect(buf, pinfo, tree, over_tcp)
    local readers = {}
    if over_tcp then
        local at = 0
        while at + 4 <= buf:len() do
            local mark = buf(at, 4):uint()
            local size = mark % 0x80000000
            if mark < 0x80000000 or at + 4 + size > buf:len() then break end
            readers[#readers + 1] = read_message(buf, pinfo, at, at + 4, size)
            at = at + 4 + size
        end
    else
        readers[1] = read_message(buf, pinfo, nil, 0, buf:len())
    end
    if #readers == 0 then return 0 end

    local said = {}
    for _, read in ipairs(readers) do said[#said + 1] = read(tree) end
    pinfo.cols.protocol = "CTRPC"
    -- Wireshark's RPC dissector, when told to read unknown programs too,
    -- fences its text in; ours replaces it.
    pinfo.cols.info:clear_fence()
    pinfo.cols.info = shown(table.concat(said, "; "))
    return buf:len()
end

-- ctrpc runs after every other dissector has had the packet, on the
-- payload of its UDP datagram or TCP segment, whoever took that: so a
-- protocol that claims one of the client's reserved ports (639 is MSDP's)
-- cannot hide a call, and no tshark option is needed.
local udp_payload = Field.new("udp.payload")
local tcp_payload = Field.new("tcp.payload")
local icmp_type = Field.new("icmp.type")  -- an ICMP error quotes a datagram

function ctrpc.dissector(buf, pinfo, tree)
    if icmp_type() then return 0 end
    local payloads, over_tcp = { udp_payload() }, false
    if #payloads == 0 then payloads, over_tcp = { tcp_payload() }, true end
    if #payloads ~= 1 then return 0 end
    return dissect(payloads[1].range:tvb(), pinfo, tree, over_tcp)
end

register_postdissector(ctrpc)
