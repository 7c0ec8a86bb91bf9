#!/usr/bin/env python3
"""Phone time per task: how long one task holds the phone, on the simulated phone with a clock.

Each run starts the stand-in cloud with one task, the phone simulator with a timing profile and a
clock file (QOX_VIRTUAL_CLOCK), and a qox-agent that collects the task; the phone's clock then says
how many phone-seconds the task took: every adb command's cost on the phone, the time screens take to
appear, and the node's own pauses. Two agents are compared in the same run, alternating:

  after   the agent of this tree (its pauses advance the phone's clock directly)
  before  an agent built from an earlier revision (bench/phone_time.sh builds it); it records its
          pauses in a log that the simulator adds to the clock (QOX_PHONE_SIM_SLEEP_LOG)

and the floor: this tree's agent on a phone that always shows a screen completely when it is looked
at (QOX_PHONE_SIM_IDEAL=1): every check of the flow is still made, only the waiting and the looks
that caught a screen still drawing are gone.

Columns: the adb calls of the task by kind (dump, shot = screenshot, tap, other), the dumps, the
phone-seconds, the node's CPU seconds (the whole agent process, start-up and heartbeat included), and
whether the task gave the expected outcome (the true snapshot, or the login wall's failure).
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SCENARIO = os.path.join(ROOT, "tests/fixtures/phone_sim/dewu/phone.json")

TASKS = {
    "deeplink": {"entry_type": "deeplink", "entry_value": "1001"},
    "search": {"entry_type": "search", "entry_value": "Dior 真我香水 EDP"},
    "login": {"entry_type": "deeplink", "entry_value": "7001"},
    "six": {"entry_type": "deeplink", "entry_value": "1006"},
}
# What each task must give: the lowest price and the options of its snapshot, or its failure.
EXPECTED = {
    "deeplink": {"price": 30900, "skus": [["30ml", 30900], ["50ml", 45900], ["100ml", 69900]]},
    "search": {"price": 30900, "skus": [["30ml", 30900], ["50ml", 45900], ["100ml", 69900]]},
    "login": {"error": "得物要求登录"},
    "six": {"price": 9900, "skus": [[f"{ml}ml", p] for ml, p in
                                     [(5, 9900), (15, 19900), (30, 30900), (50, 45900), (75, 59900), (100, 69900)]]},
}
SIX = [(5, 9900), (15, 19900), (30, 30900), (50, 45900), (75, 59900), (100, 69900)]


def absolute_scenario(folder):
    """The demo's scenario with every file it names made absolute, plus a product with six options."""
    with open(SCENARIO, encoding="utf-8") as f:
        scenario = json.load(f)
    base = os.path.dirname(SCENARIO)

    def fix(defs):
        for d in defs.values():
            for key in ("dump", "screenshot"):
                if key in d:
                    d[key] = os.path.normpath(os.path.join(base, d[key]))
    fix(scenario["screens"])
    scenario["default_screenshot"] = os.path.normpath(os.path.join(base, scenario["default_screenshot"]))
    add_six_options(scenario)
    path = os.path.join(folder, "scenario.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(scenario, f, ensure_ascii=False)
    return path


def six_panel(selected):
    """A specification sheet with six capacity tiles in two rows, `selected` the chosen one."""
    ml, price = SIX[selected]
    tiles = []
    for i, (tile_ml, _) in enumerate(SIX):
        x1 = 40 + (i % 3) * 340
        y1 = 1110 + (i // 3) * 200
        tiles.append({"class": "android.widget.LinearLayout", "clickable": True, "selected": i == selected,
                      "bounds": f"[{x1},{y1}][{x1 + 320},{y1 + 170}]", "children": [
                          {"resource-id": "com.shizhuang.duapp:id/tvName", "text": f"{tile_ml}ml",
                           "selected": i == selected, "bounds": f"[{x1 + 20},{y1 + 20}][{x1 + 300},{y1 + 80}]"}]})
    return {"nodes": [
        {"class": "android.widget.FrameLayout", "bounds": "[0,0][1080,2400]", "children": [
            {"resource-id": "com.shizhuang.duapp:id/bottomSheetBehavior", "bounds": "[0,700][1080,2400]", "children": [
                {"resource-id": "com.shizhuang.duapp:id/ivOBClose", "class": "android.widget.ImageView",
                 "clickable": True, "bounds": "[980,720][1060,800]"},
                {"text": f"¥{price // 100}", "bounds": "[40,820][400,900]"},
                {"text": f"已选：{ml}ml", "bounds": "[40,920][700,970]"},
                {"text": "容量", "bounds": "[40,1040][200,1090]"},
                *tiles,
                {"resource-id": "com.shizhuang.duapp:id/buyButton", "clickable": True,
                 "bounds": "[600,2252][1040,2380]", "children": [
                     {"text": "立即购买", "bounds": "[700,2280][940,2352]"}]}]}]}]}


def add_six_options(scenario):
    screens = scenario["screens"]
    names = [f"six_{i}" for i in range(len(SIX))]
    for i, name in enumerate(names):
        screens[name] = six_panel(i)
    transitions = [{"on": "deeplink", "url_regex": "spuId=1006$", "to": "six_detail"}]
    screens["six_detail"] = dict(screens["detail"])
    transitions.append({"on": "tap", "from": "six_detail", "target": {"text": "选择规格"}, "to": names[2],
                        "appear": "panel"})
    for i, (ml, _) in enumerate(SIX):
        x1 = 40 + (i % 3) * 340
        y1 = 1110 + (i // 3) * 200
        transitions.append({"on": "tap", "from": names, "target": {"rect": [x1, y1, x1 + 320, y1 + 170]},
                            "to": names[i], "appear": "price"})
    transitions.append({"on": "tap", "from": names, "target": {"resource_id": "com.shizhuang.duapp:id/ivOBClose"},
                        "to": "six_detail", "appear": "popup"})
    scenario["transitions"] = transitions + scenario["transitions"]


def start_cloud(bin_dir, folder, task):
    tasks = os.path.join(folder, "tasks.json")
    with open(tasks, "w", encoding="utf-8") as f:
        json.dump([dict(task, run_id="bench-1")], f, ensure_ascii=False)
    out = open(os.path.join(folder, "cloud.out"), "w")
    cloud = subprocess.Popen([os.path.join(bin_dir, "qox-cloud-sim"), "--record", os.path.join(folder, "cloud"),
                              "--tasks", tasks, "--poll-interval", "5"], stdout=out, stderr=subprocess.DEVNULL)
    for _ in range(200):
        with open(os.path.join(folder, "cloud.out")) as f:
            for line in f:
                if line.startswith("listening on "):
                    return cloud, line.split(" ", 2)[2].strip()
        time.sleep(0.05)
    cloud.kill()
    raise RuntimeError("the stand-in cloud did not start")


def outcome(folder):
    for kind in ("results", "failures"):
        path = os.path.join(folder, "cloud", kind, "1.json")
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                return kind, json.load(f).get("body", {})
    return None, None


def as_expected(task, kind, body):
    want = EXPECTED[task]
    if "error" in want:
        return kind == "failures" and want["error"] in json.dumps(body, ensure_ascii=False)
    if kind != "results":
        return False
    snapshot = body.get("snapshot", {})
    skus = [[s["spec"], s["price"]] for s in snapshot.get("skus", [])]
    return snapshot.get("lowest_price") == want["price"] and skus == want["skus"]


def run_once(agent, bin_dir, task, profile, mode):
    folder = tempfile.mkdtemp(prefix="qox-phone-time-")
    try:
        scenario = absolute_scenario(folder)
        clock = os.path.join(folder, "clock")
        env = dict(os.environ)
        for name in ("QOX_SLEEP_LOG", "QOX_SLEEP_SCALE", "QOX_PHONE_SIM_VARIANT", "QOX_SERVER", "QOX_AGENT_TOKEN"):
            env.pop(name, None)
        env.update(ADB_PATH=os.path.join(bin_dir, "qox-phone-sim"), QOX_PHONE_SIM_SCENARIO=scenario,
                   QOX_PHONE_SIM_STATE=os.path.join(folder, "phone"), QOX_VIRTUAL_CLOCK=clock,
                   QOX_PHONE_SIM_TIMING=profile, QOX_LEASE_DIR=os.path.join(folder, "leases"))
        if mode == "before":
            # The earlier agent sleeps through a recording sleeper; its pauses reach the clock
            # through the log.
            log = os.path.join(folder, "sleeps.log")
            env.update(QOX_SLEEP_LOG=log, QOX_PHONE_SIM_SLEEP_LOG=log)
        if mode == "floor":
            env["QOX_PHONE_SIM_IDEAL"] = "1"
        cloud, url = start_cloud(bin_dir, folder, TASKS[task])
        try:
            proc = subprocess.Popen([agent, "--server", url + "/api", "--token", "qox_bench_token", "--adb",
                                     env["ADB_PATH"], "--data-dir", os.path.join(folder, "data")],
                                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 300
            while outcome(folder)[0] is None and time.monotonic() < deadline:
                time.sleep(0.05)
            proc.send_signal(signal.SIGTERM)
            # The agent's own CPU time (its children, the simulated adb, are the phone's).
            _, _, usage = os.wait4(proc.pid, 0)
            proc.returncode = 0
        finally:
            cloud.terminate()
            cloud.wait()
        kind, body = outcome(folder)
        return measure(folder, clock) | {"cpu": usage.ru_utime + usage.ru_stime, "ok": as_expected(task, kind, body)}
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def measure(folder, clock):
    calls = {"dump": 0, "shot": 0, "tap": 0, "other": 0}
    start = end = None
    with open(os.path.join(folder, "phone", "journal.jsonl"), encoding="utf-8") as f:
        for raw in f:
            line = json.loads(raw)
            text = line.get("shell_line") or " ".join(line.get("argv", []))
            if start is None:
                # The task starts with waking the phone; the listing and the probe before it are the
                # heartbeat's.
                if "WAKEUP" not in text:
                    continue
                start = line.get("clock", 0.0)
            elif line.get("command") == "devices":
                # The next heartbeat's listing: the task (and the node's pauses in it) ended before.
                end = line.get("clock", 0.0)
                break
            if "uiautomator" in text:
                calls["dump"] += 1
            elif "screencap" in text:
                calls["shot"] += 1
            elif "input tap" in text:
                calls["tap"] += 1
            else:
                calls["other"] += 1
    if end is None:
        with open(clock) as f:
            end = float(f.read().strip() or 0)
    return {"calls": calls, "phone_s": end - (start or 0.0)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of this tree's qox-agent and simulators")
    parser.add_argument("--before", help="an earlier qox-agent to compare with")
    parser.add_argument("--profiles", default="fast,typical,slow")
    parser.add_argument("--tasks", default="deeplink,search,login,six")
    parser.add_argument("--runs", type=int, default=1, help="runs of each, alternating, medians reported")
    args = parser.parse_args()
    agents = {"after": os.path.join(args.bin, "qox-agent"), "floor": os.path.join(args.bin, "qox-agent")}
    if args.before:
        agents = {"before": args.before, **agents}
    print(f"{'profile':8} {'task':9} {'agent':7} {'calls':>5} {'dump':>5} {'shot':>5} {'tap':>4} {'other':>5} "
          f"{'phone_s':>8} {'cpu_s':>6} {'x floor':>7}  outcome")
    failed = False
    for profile in args.profiles.split(","):
        for task in args.tasks.split(","):
            results = {mode: [] for mode in agents}
            for _ in range(args.runs):
                for mode, agent in agents.items():
                    results[mode].append(run_once(agent, args.bin, task, profile, mode))
            floor = median([r["phone_s"] for r in results["floor"]])
            for mode, runs in results.items():
                calls = runs[len(runs) // 2]["calls"]
                phone = median([r["phone_s"] for r in runs])
                cpu = median([r["cpu"] for r in runs])
                ok = all(r["ok"] for r in runs)
                failed = failed or (mode != "before" and not ok)
                print(f"{profile:8} {task:9} {mode:7} {sum(calls.values()):5} {calls['dump']:5} {calls['shot']:5} "
                      f"{calls['tap']:4} {calls['other']:5} {phone:8.1f} {cpu:6.2f} {phone / floor:7.2f}  "
                      f"{'true' if ok else 'WRONG'}")
            sys.stdout.flush()
    return 1 if failed else 0


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else 0.0


if __name__ == "__main__":
    sys.exit(main())
