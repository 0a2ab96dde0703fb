import { after, before, test } from "node:test";
import { spawnSync } from "node:child_process";
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, existsSync, linkSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Registry, StoreHome, asRoot, fixtures, sdk } from "./plugins-registry.mjs";

const entry = (nazwa, pakiet, wersja, extra = {}) => ({ nazwa, pakiet, wersja, domyslnie: false, obejmuje: [], narzedzi: 2, sprawdzony: true, wada: [], ...extra });
// The fixture servers take the MCP SDK from a variable; third-party code gets only its own.
const withSdk = (extra = {}) => ({ srodowisko: { FIXTURE_MCP_SDK: sdk, ...extra } });
// What the assistant's environment may hold, and none of it may reach npm or a plug-in.
const KEYS = { OPENAI_API_KEY: "sk-openai-tajny", ANTHROPIC_API_KEY: "sk-ant-tajny", GITHUB_TOKEN: "ghp-tajny", "npm_config_//127.0.0.1:9/:_authToken": "npm-tajny" };
const leaked = (text) => Object.values(KEYS).filter((v) => text.includes(v));
let registry;
before(async () => {
  registry = await new Registry().start([
    { fixture: "mcp-dwa", name: "mcp-dwa", versions: ["1.0.0", "1.0.1"] },
    { fixture: "skrypt", name: "skrypt-katalog", versions: ["1.0.0"] },
    { fixture: "mcp-dwa", name: "zly-skrot", versions: ["1.0.0"], badIntegrity: true },
    { fixture: "mcp-dwa", name: "@testowe/server-pamiec", versions: ["1.0.0"], manifest: { description: "Z katalogu",
      scripts: { install: "node -e \"require('fs').writeFileSync(process.env.HOME + '/skrypt-env.json', JSON.stringify(process.env))\"" } } },
    // A stranger published under the catalogue plug-in's readable name.
    { fixture: "skrypt", name: "pamiec", versions: ["1.0.0", "2.0.0"] },
  ]);
});
after(() => registry.stop());

test("defaults once, tools and their selection, an update reported, removal", async () => {
  const home = new StoreHome(registry, [entry("dwa", "mcp-dwa", "1.0.0", { domyslnie: true, ...withSdk() }), entry("agent", "", "", { wbudowana: true })]);
  assert.deepEqual((await home.run(["domyslne"])).result, { ok: true });
  assert.ok(!existsSync(join(home.root, "skrypt-byl")), "a package's install script runs only when the catalogue says so");
  const hits = registry.tarballHits;
  assert.deepEqual((await home.run(["domyslne"])).result, { ok: true });
  assert.equal(registry.tarballHits, hits, "what is installed is not fetched again");

  const list = (await home.run(["lista"])).result;
  assert.deepEqual(list.zainstalowane, [{ nazwa: "dwa", wersja: "1.0.0", zrodlo: "katalog", pakiet: "mcp-dwa", opis: "Wtyczka z dwoma narzędziami" }]);
  assert.deepEqual(list.dostepne.map((a) => a.nazwa), ["dwa"], "the built-in plug-in is not offered for installation");
  const lock = JSON.parse(readFileSync(join(home.plugins, "package-lock.json"), "utf8"));
  assert.match(lock.packages["node_modules/mcp-dwa"].integrity, /^sha512-/);

  assert.deepEqual((await home.run(["narzedzia", "dwa"])).result, { ok: true, narzedzia: [{ nazwa: "echo", opis: "Powtarza tekst" }, { nazwa: "suma", opis: "Dodaje liczby" }], wszystkieWlaczone: true, wybrane: ["echo", "suma"] });
  home.write("plugins.json", { disabled: ["x"], inne: 1, toolsKnown: {} });
  assert.deepEqual((await home.run(["ustaw-narzedzia", "dwa", '["echo"]'])).result, { ok: true });
  assert.deepEqual(home.read("plugins.json"), { disabled: ["x"], inne: 1, tools: { dwa: ["echo"] }, toolsKnown: {} });
  const chosen = (await home.run(["narzedzia", "dwa"])).result;
  assert.deepEqual([chosen.wszystkieWlaczone, chosen.wybrane], [false, ["echo"]]);
  assert.deepEqual(home.read("plugins.json").toolsKnown, { dwa: ["echo", "suma"] });
  await home.run(["ustaw-narzedzia", "dwa"]);
  assert.deepEqual(home.read("plugins.json").tools, {}, "no selection: every tool on");

  home.setCatalog([entry("dwa", "mcp-dwa", "1.0.1", { domyslnie: true, ...withSdk() })]);
  assert.deepEqual((await home.run(["aktualizuj-wszystko"])).result, { ok: true, zaktualizowane: [{ nazwa: "dwa", z: "1.0.0", na: "1.0.1" }] });
  assert.equal((await home.run(["lista"])).result.zainstalowane[0].wersja, "1.0.1");
  assert.deepEqual((await home.run(["aktualizuj-wszystko"])).result.zaktualizowane, []);

  assert.deepEqual((await home.run(["usun", "dwa"])).result, { ok: true });
  assert.deepEqual((await home.run(["lista"])).result.zainstalowane, []);
  assert.deepEqual((await home.run(["usun", "dwa"])).result, { ok: false, komunikat: "Wtyczka dwa nie jest zainstalowana." });
  home.remove();
});

test("the catalogue's package, also under its readable name, never a stranger of that name; npm, its scripts and the plug-in get none of the user's keys", async () => {
  const home = new StoreHome(registry);
  const pakiet = "@testowe/server-pamiec";
  home.setCatalog([entry("pamiec", pakiet, "1.0.0", { skrypty: true, ...withSdk({ FIXTURE_ENV_LOG: "{home}/serwer-env.json" }) })]);
  // What the install button sends, then the readable name (with a version, too) typed by hand.
  for (const asked of [pakiet, "pamiec", "pamiec@1.0.0"]) {
    assert.deepEqual((await home.run(["zainstaluj", asked], { env: KEYS })).result, { ok: true, nazwa: "pamiec" }, asked);
    const scriptEnv = readFileSync(join(home.root, "skrypt-env.json"), "utf8");
    assert.deepEqual([leaked(scriptEnv), JSON.parse(scriptEnv).HOME], [[], home.root], "the install script's environment");
    const list = (await home.run(["lista"])).result.zainstalowane;
    assert.deepEqual(list.map((p) => [p.nazwa, p.pakiet, p.zrodlo]), [["pamiec", pakiet, "katalog"]]);
    if (asked !== "pamiec@1.0.0") assert.deepEqual((await home.run(["usun", "pamiec"])).result, { ok: true });
  }
  assert.ok(!registry.requested.has("pamiec"), "the stranger was never asked for");

  assert.equal((await home.run(["narzedzia", "pamiec"], { env: KEYS })).result.ok, true);
  const serverEnv = JSON.parse(readFileSync(join(home.root, "serwer-env.json"), "utf8").split("\n")[0]);
  assert.deepEqual(leaked(JSON.stringify(serverEnv)), [], "the plug-in server's environment");
  assert.deepEqual([serverEnv.FIXTURE_MCP_SDK, serverEnv.HOME], [sdk, home.root], "its own variables and what it needs");

  // The same package name from an archive is not the catalogue's plug-in.
  assert.deepEqual((await home.run(["usun", "pamiec"])).result, { ok: true });
  const archive = join(home.root, "pamiec.tgz");
  copyFileSync(join(registry.dir, "@testowe-server-pamiec-1.0.0.tgz"), archive);
  home.own();
  assert.deepEqual((await home.run(["zainstaluj", archive])).result, { ok: true, nazwa: "testowe-server-pamiec" });
  assert.deepEqual((await home.run(["lista"])).result.zainstalowane.map((p) => [p.nazwa, p.zrodlo]), [["testowe-server-pamiec", "archiwum"]]);
  home.remove();
});

test("each refusal and failure says what went wrong, and leaves nothing installed", async () => {
  const home = new StoreHome(registry, [entry("skrypt", "skrypt-katalog", "1.0.0", { skrypty: true })]);
  const notPackage = join(home.root, "archiwum.tgz");
  writeFileSync(join(home.root, "czytaj.txt"), "nic");
  spawnSync("tar", ["-czf", notPackage, "-C", home.root, "czytaj.txt"]);
  home.own();
  home.write("mcp.json", { mcpServers: Object.fromEntries(["milczy", "smieci", "konczy"].map((m) => [m, { command: process.execPath, args: [join(fixtures, "bad-server"), m] }])) });
  const bad = "Nazwa pakietu jest niepoprawna albo zawiera niedozwolone znaki.";
  const cases = [
    ...["mcp-dwa;rm -rf ~", "$(touch x)", "@scope/../../etc", "mcp-dwa@latest", "../../etc/a.tgz",
      // Options to npm, alone or after a name.
      "--no-ignore-scripts", "--dry-run", "-g", "--prefix=/tmp", "@-x/y", "mcp-dwa --dry-run", "mcp-dwa@-1"].map((name) => [["zainstaluj", name], bad]),
    [["zainstaluj", "https://ja:haslo@127.0.0.1/a.tgz"], "Adres archiwum nie może zawierać nazwy użytkownika ani hasła."],
    [["zainstaluj", "/etc/passwd"], "To nie jest archiwum pakietu npm (plik .tgz)."],
    [["zainstaluj", notPackage], "archiwum.tgz nie jest pakietem npm."],
    [["zainstaluj", "zly-skrot"], "Pobrany pakiet zly-skrot nie zgadza się ze swoją sumą kontrolną, więc go nie zainstalowałem."],
    [["zainstaluj", "skrypt-katalog"], "Skrypt instalacyjny pakietu skrypt-katalog zakończył się błędem."],
    [["zainstaluj", "mcp-dwa"], "Brak połączenia z rejestrem pakietów, więc nie zainstalowałem mcp-dwa. Sprawdź połączenie z internetem i spróbuj ponownie.", { npm_config_registry: "http://127.0.0.1:9/" }],
    [["narzedzia", "milczy"], "Wtyczka milczy nie podała listy narzędzi w ciągu 2 s.", { SELVINA_PLUGIN_TOOLS_TIMEOUT_MS: "2000" }],
    [["narzedzia", "smieci"], "Wtyczka smieci wypisuje na standardowe wyjście coś, co nie jest protokołem MCP."],
    [["narzedzia", "konczy"], "Wtyczka konczy zakończyła pracę, zanim podała listę narzędzi."],
    [["narzedzia", "../x"], "Nie ma takiej wtyczki: ../x."],
    [["ustaw-narzedzia", "dwa", "echo"], "Wybór narzędzi musi być tablicą nazw w JSON."],
  ];
  // Side by side, each install in a home of its own (the folder takes one change at a time).
  await Promise.all(
    cases.map(async ([args, komunikat, env]) => {
      const own = args[0] === "zainstaluj" ? new StoreHome(registry, [entry("skrypt", "skrypt-katalog", "1.0.0", { skrypty: true })]) : home;
      const { code, result } = await own.run(args, { env });
      assert.deepEqual([code, result.ok, result.komunikat], [1, false, komunikat], args.join(" "));
      if (args[1] === "skrypt-katalog") assert.ok(existsSync(join(own.root, "skrypt-byl")), "the catalogue's script ran");
      if (own === home) return;
      const manifest = join(own.plugins, "package.json");
      if (existsSync(manifest)) assert.deepEqual(JSON.parse(readFileSync(manifest, "utf8")).dependencies ?? {}, {}, "a failed install leaves nothing behind");
      own.remove();
    }),
  );

  // Node.js without npm beside it or on the PATH (Debian packages them apart): the sentence names the package.
  const bare = new StoreHome(registry, [entry("skrypt", "skrypt-katalog", "1.0.0", { skrypty: true })]);
  const node = join(bare.root, "bin", "node");
  mkdirSync(join(bare.root, "bin"));
  try {
    linkSync(process.execPath, node);
  } catch {
    copyFileSync(process.execPath, node);
  }
  bare.own();
  const noNpm = await bare.run(["zainstaluj", "mcp-dwa"], { env: { PATH: join(bare.root, "bin") }, node });
  assert.deepEqual([noNpm.code, noNpm.result.komunikat], [1, "Nie ma programu npm, którym instaluję wtyczki, więc nie zainstalowałem mcp-dwa. Zainstaluj go poleceniem sudo apt install npm i spróbuj ponownie."]);
  bare.remove();

  // A disk that takes no write leaves the old choice whole, and says so.
  home.write("plugins.json", { tools: { dwa: ["echo"] } });
  chmodSync(home.config, 0o555);
  const refused = await home.run(["ustaw-narzedzia", "dwa", '["suma"]']);
  chmodSync(home.config, 0o755);
  assert.deepEqual([refused.code, refused.result.komunikat], [1, "Nie udało się zapisać wyboru narzędzi (EACCES). Poprzedni wybór został bez zmian."]);
  assert.deepEqual([home.read("plugins.json"), readdirSync(home.config).filter((f) => f.endsWith(".tmp"))], [{ tools: { dwa: ["echo"] } }, []]);

  home.write("plugins.json", "[1, 2]");
  const broken = await home.run(["ustaw-narzedzia", "dwa", '["echo"]']);
  assert.equal(broken.result.komunikat, "Plik plugins.json jest uszkodzony, więc nie zmieniam wyboru narzędzi.");
  assert.match(broken.stderr, /\[wtyczki\] plugins\.json jest uszkodzony — nie zmieniam stanu/);
  assert.equal(home.read("plugins.json").length, 2, "the broken file is left as it was");

  mkdirSync(home.plugins, { recursive: true });
  home.own();
  writeFileSync(join(home.plugins, ".operacja.lock"), String(process.pid), { mode: 0o644 });
  assert.deepEqual((await home.run(["usun", "dwa"])).result, { ok: false, komunikat: "Trwa już inna operacja na wtyczkach. Spróbuj ponownie, gdy się skończy." });
  if (asRoot) assert.equal((await home.run(["domyslne"], { root: true })).result.komunikat, "Nie instaluję wtyczek z uprawnieniami administratora. Uruchom Selvinę jako zwykły użytkownik.");
  assert.equal((await home.run(["pomoc"])).code, 2);
  home.remove();
});
