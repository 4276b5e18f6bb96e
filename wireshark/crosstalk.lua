-- crosstalk.lua: Wireshark and tshark dissectors for what the crosstalk
-- programs put on the wire in formats of their own.
--
--   ct253   the segment of the raw-IP transport: the whole payload of an IPv4
--           datagram of protocol 253 (transport/transport.hpp)
--   ctaddr  the 16-byte address record on TCP: the station master's platform
--           reply (from port 8000) and a connect-back client's address record
--           (to port 8002)
--
-- Load it for one run:    tshark -X lua_script:wireshark/crosstalk.lua -r FILE.pcap
-- or for good:            ./crosstalk dissector   (copies it into your plugin folder)
--
-- Filters: ct253, ct253.flags == 1 (requests), ct253.kind == "data",
-- ct253.text contains "message", ctaddr.port == 8001, ctaddr.role == "platform reply".
-- See wireshark/README.md for every field.

-- Installed as a plugin and given with -X lua_script: as well, the script
-- runs twice in one Lua state; the second run would register the protocols
-- again, which Wireshark refuses. The copy that came first stays.
if crosstalk_dissectors_loaded then return end
crosstalk_dissectors_loaded = true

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

function ct253.dissector(buf, pinfo, tree)
    local len = buf:len()
    pinfo.cols.protocol = "CT253"
    local t = tree:add(ct253, buf(), "crosstalk segment")
    if len < HANDSHAKE_SIZE then
        t:add_proto_expert_info(e_short)
        pinfo.cols.info = "Malformed segment (" .. len .. " bytes)"
        return len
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
    ft:add(f.req, buf(4, 1))
    ft:add(f.accept, buf(5, 1))
    ft:add(f.ack, buf(6, 1))
    ft:add(f.data, buf(7, 1))
    local kind = kinds[flags] or "unusual"
    t:add(f.kind, buf(4, 4), kind)
    if kinds[flags] == nil then t:add_proto_expert_info(e_flags) end

    local info = string.format("%-15s %d → %d", kind, src, dst)
    if flags == FLAG_DATA then
        if len < HEADER_SIZE then
            t:add_proto_expert_info(e_size, "Data segment without seq_no and reserved")
        else
            t:add_le(f.seq, buf(8, 2))
            local rt = t:add_le(f.reserved, buf(10, 2))
            if buf(10, 2):le_uint() ~= 0 then rt:add_proto_expert_info(e_reserved) end
            local payload_len = len - HEADER_SIZE
            t:add(f.len, buf(HEADER_SIZE, payload_len), payload_len)
            local text = ""
            if payload_len > 0 then
                local payload = buf(HEADER_SIZE, payload_len)
                t:add(f.payload, payload)
                local raw = payload:raw()
                local nul = raw:find("\0", 1, true)
                local text_len = nul and nul - 1 or #raw
                if text_len > 0 then
                    text = raw:sub(1, text_len)
                    t:add(f.text, buf(HEADER_SIZE, text_len))
                end
            end
            info = info .. string.format(" seq=%d len=%d text=%q", buf(8, 2):le_uint(),
                payload_len, text)
        end
        if len ~= SEGMENT_SIZE then
            t:add_proto_expert_info(e_size, "Data segment of " .. len .. " bytes, not 1000")
        end
    elseif len ~= HANDSHAKE_SIZE then
        t:add_proto_expert_info(e_size, "Handshake segment of " .. len .. " bytes, not 8")
    end
    pinfo.cols.info = info
    return len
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
    if buf:len() ~= RECORD_SIZE or buf(0, 2):le_uint() ~= AF_INET then return 0 end

    pinfo.cols.protocol = "CTADDR"
    local t = tree:add(ctaddr, buf(), "crosstalk address record")
    t:add(a.role, buf(), role)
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
