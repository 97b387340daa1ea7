// The browser client of kq-serve, an ES module:
//
//   import { KQ } from "http://127.0.0.1:8910/v1/kq.js";
//   const kq = await KQ.connect("http://127.0.0.1:8910", token);
//   const job = await kq.device("receipt").job([["KQ71Prn", "Coffee   2.50", 1], ["KQ71FulCut"]]);
//   kq.on("status", (e) => console.log(e.device, e.online, e.status));
//
// A job answers when it has run: job.state is "done" when every call succeeded (and a printer
// said it is ready afterwards) or "failed", with failed_at, error and the printer's status.

export class KQError extends Error {
  constructor(status, message, body) {
    super(message);
    this.name = "KQError";
    this.status = status; // the HTTP status: 400, 401, 403, 404, 409, 413, 503
    this.body = body;
  }
}

export class KQDevice {
  constructor(kq, name) {
    this.kq = kq;
    this.name = name;
  }

  // Runs the calls in order, alone on the device. With { wait: false } it answers at once with
  // { job, state: "queued" }; kq.jobState(id) or the "job" event tells the rest.
  job(calls, { wait = true } = {}) {
    const path = `/v1/devices/${encodeURIComponent(this.name)}/jobs${wait ? "" : "?wait=0"}`;
    return this.kq.request("POST", path, { calls });
  }

  // The device as GET /v1/devices lists it: { name, port, family, online, status }.
  async state() {
    const devices = await this.kq.devices();
    return devices.find((d) => d.name === this.name);
  }
}

export class KQ {
  constructor(base, token) {
    this.base = String(base).replace(/\/+$/, "");
    this.token = token;
    this.source = null;
    this.handlers = new Map();
  }

  // Checks the address and the token by listing the devices.
  static async connect(base, token) {
    const kq = new KQ(base, token);
    kq.list = await kq.devices();
    return kq;
  }

  async request(method, path, body) {
    const init = { method, headers: { Authorization: `Bearer ${this.token}` } };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const response = await fetch(this.base + path, init);
    let data = null;
    try {
      data = await response.json();
    } catch (e) {
      data = null;
    }
    if (!response.ok) {
      const message = data && data.error ? data.error : `HTTP ${response.status}`;
      throw new KQError(response.status, message, data);
    }
    return data;
  }

  async devices() {
    return (await this.request("GET", "/v1/devices")).devices;
  }

  device(name) {
    return new KQDevice(this, name);
  }

  jobState(id) {
    return this.request("GET", `/v1/jobs/${id}`);
  }

  // "status": { device, online, status } when a device's status or reachability changes (each
  // device's current one first); "job": { job, device, state } when a job ends; "error" when
  // the event stream broke (the browser reconnects by itself).
  on(name, handler) {
    if (!this.source) {
      const url = `${this.base}/v1/events?token=${encodeURIComponent(this.token)}`;
      this.source = new EventSource(url);
      this.source.onerror = () => this.emit("error", {});
    }
    if (!this.handlers.has(name)) {
      this.handlers.set(name, []);
      if (name !== "error") {
        this.source.addEventListener(name, (event) => this.emit(name, JSON.parse(event.data)));
      }
    }
    this.handlers.get(name).push(handler);
    return this;
  }

  emit(name, data) {
    for (const handler of this.handlers.get(name) || []) handler(data);
  }

  close() {
    if (this.source) this.source.close();
    this.source = null;
    this.handlers.clear();
  }
}

export default KQ;
