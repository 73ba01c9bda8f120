// The debug panel's own script: formats and section rows, run outside a
// browser. The script is taken from the page as the server embeds it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const pagePath = fileURLToPath(new URL("../../src/server/web_api/site/panel.html.inc", import.meta.url));
const page = readFileSync(pagePath, "utf8");
const script = page.match(/<script id="panel-logic">([\s\S]*?)<\/script>/)[1];
const context = vm.createContext({ console });
vm.runInContext(script + "\n;globalThis.panel = { formatSize, formatRate, formatPercent, formatDuration, " +
  "formatThousands, serverRows, connectionRows, acquisitionRows, processRows, systemRows, processorRows, " +
  "coreRows, storageRows, networkRows };", context);
const p = context.panel;

test("sizes", () => {
  const cases = [
    [0, "0 B"], [999, "999 B"], [1000, "1.00 KB"], [1536, "1.54 KB"], [1e6, "1000.00 KB"],
    [1e6 + 1, "1.00 MB"], [1e9, "1000.00 MB"], [2.5e9, "2.50 GB"],
  ];
  for (const [bytes, text] of cases) assert.equal(p.formatSize(bytes), text, `size ${bytes}`);
});

test("rates are shown in bits", () => {
  const cases = [
    [0, "0.00 bps"], [100, "800.00 bps"], [125, "1.00 Kbps"], [125000, "1000.00 Kbps"],
    [125001, "1.00 Mbps"], [125e6, "1000.00 Mbps"], [1.25e9, "10.00 Gbps"],
  ];
  for (const [bytesPerSecond, text] of cases) assert.equal(p.formatRate(bytesPerSecond), text, `rate ${bytesPerSecond}`);
});

test("percent", () => {
  assert.equal(p.formatPercent(12.5), "12.50%");
  assert.equal(p.formatPercent(0), "0.00%");
  assert.equal(p.formatPercent(100), "100.00%");
});

test("durations", () => {
  const cases = [
    [0, "0 seconds"], [1, "1 second"], [59, "59 seconds"], [60, "1 minute, 0 seconds"],
    [61, "1 minute, 1 second"], [3600, "1 hour, 0 minutes, 0 seconds"],
    [3661, "1 hour, 1 minute, 1 second"], [86400, "1 day, 0 hours, 0 minutes, 0 seconds"],
    [2 * 86400 + 7200 + 5, "2 days, 2 hours, 0 minutes, 5 seconds"],
  ];
  for (const [seconds, text] of cases) assert.equal(p.formatDuration(seconds), text, `duration ${seconds}`);
});

test("thousands separators", () => {
  assert.equal(p.formatThousands(115200), "115,200");
  assert.equal(p.formatThousands(9600), "9,600");
  assert.equal(p.formatThousands(300), "300");
  assert.equal(p.formatThousands(12000000), "12,000,000");
});

const rows = (r) => JSON.parse(JSON.stringify(r));

test("connection section", () => {
  assert.deepEqual(rows(p.connectionRows({ connected: false, connection_type: null, connection_info: null })),
    [["Status", "Disconnected"]]);
  assert.deepEqual(rows(p.connectionRows({ connected: true, connection_type: "udp", connection_info: null })),
    [["Status", "Disconnected"]]);
  assert.deepEqual(rows(p.connectionRows({ connected: true, connection_type: "udp",
    connection_info: { board_ip: "192.168.1.10", board_port: 500, receiver_ip: "192.168.1.1", receiver_port: 501 } })),
    [["Connection Type", "UDP"], ["Board IP", "192.168.1.10"], ["Board Port", "500"],
     ["Receiver IP", "192.168.1.1"], ["Receiver Port", "501"]]);
  assert.deepEqual(rows(p.connectionRows({ connected: true, connection_type: "d2xx",
    connection_info: { serial_number: "FT1", com_port: null, baud_rate: 115200, rts_cts: false } })),
    [["Connection Type", "D2XX"], ["Serial Number", "FT1"], ["Speed", "115,200 bps"], ["RTS/CTS", "Off"]]);
  assert.deepEqual(rows(p.connectionRows({ connected: true, connection_type: "serial",
    connection_info: { port: "/dev/ttyUSB0", baud_rate: 9600, rts_cts: true } })),
    [["Connection Type", "SERIAL"], ["Serial Port", "/dev/ttyUSB0"], ["Speed", "9,600 bps"], ["RTS/CTS", "On"]]);
});

test("acquisitions section", () => {
  assert.deepEqual(rows(p.acquisitionRows({ names: [], current: null, details: [] }, "/data")),
    [["Current Acquisition", null], ["Acquisition Count", "0"], ["Total Storage Occupied", "0 B"],
     ["Acquisition Directory", "/data"]]);
  assert.deepEqual(rows(p.acquisitionRows({ names: ["a", "b"], current: "b",
    details: [{ total_size: 1500 }, { total_size: 500 }] }, "/data")),
    [["Current Acquisition", "b"], ["Acquisition Count", "2"], ["Total Storage Occupied", "2.00 KB"],
     ["Acquisition Directory", "/data"]]);
});

const process0 = { name: "python3", memory: 2e6, cpu_usage: 12.5, disk_bytes_written: 1000, disk_bytes_read: 0, run_time: 3661 };

test("process and server sections; first refresh has zero rates", () => {
  assert.deepEqual(rows(p.processRows(process0, process0)),
    [["Process Name", "python3"], ["Memory Usage", "2.00 MB"], ["CPU Usage", "12.50%"],
     ["Disk Write Speed", "0.00 bps"], ["Disk Read Speed", "0.00 bps"], ["Written to Disk", "1.00 KB"],
     ["Read From Disk", "0 B"]]);
  const later = { ...process0, disk_bytes_written: 126000, disk_bytes_read: 100 };
  const r = rows(p.processRows(later, process0));
  assert.deepEqual(r[3], ["Disk Write Speed", "1000.00 Kbps"]);
  assert.deepEqual(r[4], ["Disk Read Speed", "800.00 bps"]);
  assert.deepEqual(rows(p.serverRows({ system: { process: process0 } })), [["Up Time", "1 hour, 1 minute, 1 second"]]);
});

test("system section says Unknown for empty or missing texts", () => {
  assert.deepEqual(rows(p.systemRows({ name: "Debian GNU/Linux", os_version: "Linux 12 Debian GNU/Linux",
    kernel_version: null, host_name: "", up_time: 59 })),
    [["OS Name", "Debian GNU/Linux"], ["OS Version", "Linux 12 Debian GNU/Linux"], ["Kernel Version", "Unknown"],
     ["Host Name", "Unknown"], ["Up Time", "59 seconds"]]);
});

test("processor section", () => {
  const cpus = [{ brand: "Xeon", frequency: 2200, usage: 50 }, { brand: "Xeon", frequency: 2200, usage: 1.234 }];
  assert.deepEqual(rows(p.processorRows(cpus)), [["Type", "Xeon"], ["Cores", "2"], ["Speed", "2.20 GHz"]]);
  assert.deepEqual(rows(p.coreRows(cpus)), [["0", "50.00%"], ["1", "1.23%"]]);
});

test("storage section", () => {
  assert.deepEqual(rows(p.storageRows([{ name: "/dev/sda1", total_space: 5e9, available_space: 2e9 }])),
    [["/dev/sda1", "5.00 GB", "3.00 GB", "2.00 GB"]]);
});

test("network section is sorted by name with rates against the previous refresh", () => {
  const now = { lo: { total_received: 2000, total_transmitted: 1000 }, eth0: { total_received: 250, total_transmitted: 0 } };
  const before = { lo: { total_received: 1000, total_transmitted: 1000 }, eth0: { total_received: 125, total_transmitted: 0 } };
  assert.deepEqual(rows(p.networkRows(now, before)), [
    ["eth0", "0.00 bps", "1.00 Kbps", "0 B", "250 B"],
    ["lo", "0.00 bps", "8.00 Kbps", "1.00 KB", "2.00 KB"],
  ]);
  assert.deepEqual(rows(p.networkRows({ new0: { total_received: 9, total_transmitted: 9 } }, before)),
    [["new0", "0.00 bps", "0.00 bps", "9 B", "9 B"]]);
});
