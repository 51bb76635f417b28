// The commissioning page: the driver's status and the channel mapping, refreshed every second.
// The mapping is fetched whole once (and again after a new start); afterwards only the rows that
// changed since the last answer's version are fetched and merged. Filtering, sorting and paging
// happen here; only the rows of the current page are in the document.
"use strict";

(function () {
  const REFRESH_MS = 1000;
  const STATUS = {
    mapped: { label: "已映射", hint: "mapped: 报警、心跳和轮询状态写入资产的测点" },
    hostNoAsset: { label: "主机不是资产", hint: "host is no asset: 没有资产的 devname 等于此主机名称, 此通道的报警和状态不写入任何点位" },
    noTag: { label: "通道无测点", hint: "channel feeds no tag: 资产没有 chnName 等于此通道名称的测点" },
    noBJ: { label: "无BJ测点", hint: "no \"BJ\" tag: 此通道的报警不产生点位" },
  };
  const ORDER = ["mapped", "hostNoAsset", "noTag", "noBJ"];

  const view = {
    rows: new Map(),  // chnCode -> row
    list: [],         // filtered and sorted
    generation: null,
    version: null,
    counts: {},
    sortKey: null,
    sortDir: 1,
    page: 0,
    statusFilter: null,
    changed: new Set(),
  };
  // For tests and curious operators: when the first rows were painted, and how many updates came.
  window.zavoUi = { scriptMs: performance.now(), firstRowsMs: null, updates: 0, rows: 0, error: null };

  const $ = (id) => document.getElementById(id);

  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }

  function pad(n) { return String(n).padStart(2, "0"); }
  function fmtTime(ms) {
    if (!ms) return "";
    const d = new Date(ms);
    const now = new Date();
    const hms = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
    if (d.toDateString() === now.toDateString()) return hms;
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${hms}`;
  }
  function ago(ms, now) {
    if (!ms) return "";
    const s = Math.max(0, Math.round((now - ms) / 1000));
    if (s < 60) return `${s}秒前`;
    if (s < 3600) return `${Math.floor(s / 60)}分钟前`;
    if (s < 86400) return `${Math.floor(s / 3600)}小时前`;
    return `${Math.floor(s / 86400)}天前`;
  }

  // ---- header ----

  function setText(id, text, cls) {
    const e = $(id);
    e.textContent = text;
    e.className = cls || "";
  }

  function link(l, now) {
    if (l.connected === null || l.connected === undefined) return ["未知", "muted"];
    const since = l.since ? ` 自 ${fmtTime(l.since)} (${ago(l.since, now)})` : "";
    return [(l.connected ? "已连接" : "未连接") + since, l.connected ? "ok" : "bad"];
  }

  function renderStatus(s) {
    const now = s.now;
    const d = s.driver;
    if (d.state === "started") {
      setText("st-driver", `已启动 ${fmtTime(d.since)} (${ago(d.since, now)})`, "ok");
    } else if (d.state === "retrying") {
      setText("st-driver", `启动失败, 重试中 (${d.failures}次): ${d.error || "(无错误文本)"}`, "bad");
    } else if (d.state === "failed") {
      setText("st-driver", `重新加载失败 ${fmtTime(d.since)}: ${d.error || "(无错误文本)"}`, "bad");
    } else {
      setText("st-driver", "未启动", "warn");
    }
    const [b, bc] = link(s.broker, now);
    setText("st-broker", `${s.broker.transport || ""} ${b}`.trim(), bc);
    const [c, cc] = link(s.controlChannel, now);
    setText("st-control", c, cc);
    setText("st-platform", s.alarmPlatform.url || "(未配置)", s.alarmPlatform.url ? "" : "muted");
    setText("st-interval", s.interval ? `${s.interval} 秒` : "—");
    const p = s.lastPoll;
    if (p) {
      setText("st-poll", `${fmtTime(p.end)} · ${p.durationMs} ms · 应答 ${p.answered} / 失败 ${p.failed}`,
        p.failed ? "warn" : "");
    } else {
      setText("st-poll", "尚无", "muted");
    }
    setText("st-pushes", `${s.pushes.alarm} / ${s.pushes.status} / ${s.pushes.heartbeat}`);
    setText("st-points", String(s.pointsWritten));
  }

  // ---- the mapping ----

  function searchText(r) {
    const parts = [r.devName, r.chnName, r.chnCode, r.devCode, String(r.chnNo), STATUS[r.status] ? STATUS[r.status].label : "", r.status];
    if (r.asset) parts.push(r.asset.uid, r.asset.nodeId, r.asset.devName);
    for (const t of r.tags || []) parts.push(t.id, t.name, t.type);
    if (r.alarm) parts.push(r.alarm.typeName);
    return parts.join("\u0001").toLowerCase();
  }

  function sortValue(r, key) {
    switch (key) {
      case "asset": return r.asset ? r.asset.uid : "";
      case "tags": return (r.tags || []).map((t) => t.type + t.id).join(",");
      case "online": return r.states && r.states.online != null ? r.states.online : -1;
      case "armed": return r.states && r.states.armed != null ? r.states.armed : -1;
      case "alarmState": return r.states && r.states.alarm != null ? r.states.alarm : -1;
      case "statesTime": return r.states ? r.states.time : 0;
      case "alarmTime": return r.alarm ? r.alarm.time : 0;
      case "row": return r.alarm ? r.alarm.row : "";
      case "status": return ORDER.indexOf(r.status);
      default: return r[key];
    }
  }

  function rebuildList() {
    const needle = $("filter").value.trim().toLowerCase();
    const problems = $("problems").checked;
    const list = [];
    for (const r of view.rows.values()) {
      if (problems && r.status === "mapped") continue;
      if (view.statusFilter && r.status !== view.statusFilter) continue;
      if (needle) {
        if (r._search === undefined) r._search = searchText(r);
        if (!r._search.includes(needle)) continue;
      }
      list.push(r);
    }
    const key = view.sortKey;
    const dir = view.sortDir;
    list.sort((a, b) => {
      if (key) {
        const x = sortValue(a, key);
        const y = sortValue(b, key);
        if (x < y) return -dir;
        if (x > y) return dir;
      }
      // the server's order: host, channel number, code
      return a._order - b._order;
    });
    view.list = list;
  }

  function stateCell(v) {
    if (v === null || v === undefined) return el("td", "", "num muted");
    return el("td", v, "num");
  }

  function renderRow(r) {
    const tr = document.createElement("tr");
    tr.dataset.code = r.chnCode;
    tr.appendChild(el("td", r.devName || `(${r.devCode})`, r.devName ? "" : "muted"));
    tr.appendChild(el("td", r.chnName));
    tr.appendChild(el("td", r.chnNo, "num"));
    const st = el("td");
    const s = STATUS[r.status] || { label: r.status, hint: "" };
    const badge = el("span", s.label, `badge ${r.status}`);
    badge.title = s.hint;
    st.appendChild(badge);
    st.dataset.status = r.status;
    tr.appendChild(st);
    if (r.asset) {
      const a = el("td", r.asset.uid);
      a.appendChild(el("span", ` / ${r.asset.nodeId}`, "muted"));
      a.title = `模型 ${r.asset.modelId}${r.asset.extName ? ", 工作表 " + r.asset.extName : ""}`;
      tr.appendChild(a);
    } else {
      tr.appendChild(el("td", "—", "muted"));
    }
    const tags = el("td", null, "tags");
    for (const t of r.tags || []) {
      const span = el("span", `${t.type} → ${t.id}`, t.type === "BJ" ? "" : "muted");
      span.title = t.name;
      tags.appendChild(span);
    }
    tr.appendChild(tags);
    const states = r.states || {};
    tr.appendChild(stateCell(states.online));
    tr.appendChild(stateCell(states.armed));
    tr.appendChild(stateCell(states.alarm));
    tr.appendChild(el("td", r.states ? fmtTime(r.states.time) : ""));
    const alarm = el("td", null, "alarm");
    if (r.alarm) {
      const a = r.alarm;
      alarm.textContent = `${a.typeName} · 状态 ${a.state} · ${fmtTime(a.time)}`;
      alarm.title = `报警时间 ${a.alarmTime}; 主类型 ${a.mainType}, 子类型 ${a.subType}; 点位: ${a.point}`;
      if (a.point === "failed" || a.point === "noTag" || a.point === "noAsset") alarm.classList.add("bad");
    }
    tr.appendChild(alarm);
    const row = el("td", r.alarm ? { written: "已写入", failed: "失败", none: "无" }[r.alarm.row] || r.alarm.row : "");
    if (r.alarm && r.alarm.row === "failed") row.className = "bad";
    tr.appendChild(row);
    if (view.changed.has(r.chnCode)) tr.className = "changed";
    return tr;
  }

  function pageSize() { return Number($("page-size").value) || 100; }

  function renderTable() {
    const size = pageSize();
    const pages = Math.max(1, Math.ceil(view.list.length / size));
    view.page = Math.min(view.page, pages - 1);
    const start = view.page * size;
    const frag = document.createDocumentFragment();
    for (const r of view.list.slice(start, start + size)) frag.appendChild(renderRow(r));
    const body = $("rows");
    body.replaceChildren(frag);
    $("empty").hidden = view.list.length > 0;
    $("page-info").textContent = view.list.length
      ? `${start + 1}–${Math.min(start + size, view.list.length)} / ${view.list.length} (共 ${view.rows.size})`
      : `0 / ${view.rows.size}`;
    $("prev").disabled = view.page === 0;
    $("next").disabled = view.page >= pages - 1;
    view.changed.clear();
    window.zavoUi.rows = body.children.length;
  }

  function renderCounts() {
    const box = $("counts");
    box.replaceChildren();
    for (const key of ORDER) {
      const b = el("button", `${STATUS[key].label} ${view.counts[key] || 0}`);
      b.type = "button";
      b.dataset.status = key;
      b.title = STATUS[key].hint;
      if (view.statusFilter === key) b.className = "on";
      b.onclick = () => {
        view.statusFilter = view.statusFilter === key ? null : key;
        view.page = 0;
        refresh();
      };
      box.appendChild(b);
    }
  }

  function renderMissing(hosts, channels) {
    const h = document.createDocumentFragment();
    for (const m of hosts || []) {
      const tr = document.createElement("tr");
      for (const v of [m.asset.devName, m.asset.uid, m.asset.nodeId, m.asset.modelId]) tr.appendChild(el("td", v));
      h.appendChild(tr);
    }
    $("missing-hosts").replaceChildren(h);
    const c = document.createDocumentFragment();
    for (const m of channels || []) {
      const tr = document.createElement("tr");
      for (const v of [m.asset.devName, m.asset.uid, m.chnName, `${m.tag.type} → ${m.tag.id}`]) tr.appendChild(el("td", v));
      c.appendChild(tr);
    }
    $("missing-channels").replaceChildren(c);
  }

  function refresh() {
    rebuildList();
    renderCounts();
    renderTable();
  }

  function applyMapping(m) {
    if (m.full) {
      view.rows = new Map();
      renderMissing(m.missingHosts, m.missingChannels);
    }
    let order = view.rows.size;
    for (const r of m.rows || []) {
      const old = view.rows.get(r.chnCode);
      r._order = old ? old._order : order++;
      view.rows.set(r.chnCode, r);
      if (!m.full) view.changed.add(r.chnCode);
    }
    view.generation = m.generation;
    view.version = m.version;
    view.counts = m.counts || {};
    if (m.full || (m.rows && m.rows.length)) {
      refresh();
      window.zavoUi.updates++;
    }
  }

  async function getJson(url) {
    const r = await fetch(url, { cache: "no-store" });
    if (!r.ok) throw new Error(`${url}: ${r.status}`);
    return r.json();
  }

  let busy = false;
  async function tick() {
    if (busy) return;
    busy = true;
    try {
      const mappingUrl = view.generation === null
        ? "api/mapping"
        : `api/mapping?generation=${view.generation}&since=${view.version}`;
      const [status, mapping] = await Promise.all([getJson("api/status"), getJson(mappingUrl)]);
      renderStatus(status);
      const first = window.zavoUi.firstRowsMs === null && view.generation === null;
      applyMapping(mapping);
      if (first) {
        // two frames: the second runs once the rows of the first have been painted
        requestAnimationFrame(() => requestAnimationFrame(() => {
          window.zavoUi.firstRowsMs = performance.now();
        }));
      }
      $("live").className = "live on";
      window.zavoUi.error = null;
    } catch (e) {
      $("live").className = "live off";
      window.zavoUi.error = String(e);
    } finally {
      busy = false;
    }
  }

  // ---- controls ----

  for (const th of document.querySelectorAll("#mapping th[data-key]")) {
    th.onclick = () => {
      const key = th.dataset.key;
      if (view.sortKey === key) {
        view.sortDir = -view.sortDir;
      } else {
        view.sortKey = key;
        view.sortDir = 1;
      }
      for (const o of document.querySelectorAll("#mapping th")) o.classList.remove("asc", "desc");
      th.classList.add(view.sortDir > 0 ? "asc" : "desc");
      refresh();
    };
  }
  let filterTimer = null;
  $("filter").oninput = () => {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(() => { view.page = 0; refresh(); }, 150);
  };
  $("problems").onchange = () => { view.page = 0; refresh(); };
  $("page-size").onchange = () => { view.page = 0; renderTable(); };
  $("prev").onclick = () => { view.page = Math.max(0, view.page - 1); renderTable(); };
  $("next").onclick = () => { view.page++; renderTable(); };

  tick();
  setInterval(tick, REFRESH_MS);
})();
