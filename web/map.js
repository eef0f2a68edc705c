// The map page: search as you type, what is here, chargers in view, nearest
// chargers and chargers along a route, all through the JSON routes of this
// port. Talks to no other host unless the operator set a tile layer.
'use strict';

(function () {
  const SEARCH = '/varnu_search.VarnuSearchService/SearchLocations';
  const BOX = '/varnu_search.VarnuSearchService/GetChargingStationsInBox';
  const NEAREST = '/varnu_search.VarnuGeoService/GetNearestChargingStations';
  const ALONG = '/varnu_search.VarnuGeoService/GetChargingStationsAlongRoute';
  const HERE = '/varnu_search.VarnuGeoService/WhatIsHere';
  const BOX_MAX = 500;

  const $ = (id) => document.getElementById(id);
  const errorBox = $('error');

  function showError(text) {
    errorBox.textContent = text;
    errorBox.hidden = false;
  }
  function clearError() {
    errorBox.hidden = true;
    errorBox.textContent = '';
  }

  // A JSON call: GET with query parameters, or POST with a body. Resolves to
  // the answer, or rejects with the service's message.
  async function call(path, params, body) {
    let response;
    if (body === undefined) {
      const query = new URLSearchParams(params).toString();
      response = await fetch(path + '?' + query, { headers: { Accept: 'application/json' } });
    } else {
      response = await fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
    }
    const answer = await response.json();
    if (!response.ok) {
      const err = new Error(answer.message || response.statusText);
      err.code = answer.code;
      err.status = response.status;
      throw err;
    }
    return answer;
  }

  // Leaflet is fetched at once (the page preloads it) but run only after the
  // panel has been painted, so that the first render does not wait for it.
  function loadLeaflet() {
    return new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.src = '/leaflet/leaflet.min.js';
      script.onload = resolve;
      script.onerror = () => reject(new Error('Leaflet did not load'));
      document.head.appendChild(script);
    });
  }

  function start() {
    // The map, with a coordinate grid as its background: no tiles from
    // anywhere unless the operator configured a tile layer.
    const map = L.map('map', { zoomControl: true }).setView([47.37, 8.54], 5);
    const Grid = L.GridLayer.extend({
      createTile: function (coords) {
        const tile = document.createElement('canvas');
        const size = this.getTileSize();
        tile.width = size.x;
        tile.height = size.y;
        const ctx = tile.getContext('2d');
        ctx.fillStyle = '#f4f1ea';
        ctx.fillRect(0, 0, size.x, size.y);
        const nw = map.unproject([coords.x * size.x, coords.y * size.y], coords.z);
        const se = map.unproject([(coords.x + 1) * size.x, (coords.y + 1) * size.y], coords.z);
        const span = Math.max(nw.lng - se.lng, se.lng - nw.lng);
        const steps = [90, 45, 30, 10, 5, 2, 1, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002, 0.001];
        let step = steps[0];
        for (const s of steps) if (span / s <= 4) step = s;
        ctx.strokeStyle = '#c9c2b0';
        ctx.fillStyle = '#8a826e';
        ctx.font = '10px sans-serif';
        ctx.lineWidth = 1;
        const decimals = step >= 1 ? 0 : Math.ceil(-Math.log10(step) - 1e-9);
        const origin = [coords.x * size.x, coords.y * size.y];
        for (let lng = Math.ceil(nw.lng / step) * step; lng <= se.lng; lng += step) {
          const p = map.project([0, lng], coords.z);
          const x = Math.round(p.x - origin[0]) + 0.5;
          ctx.beginPath(); ctx.moveTo(x, 0); ctx.lineTo(x, size.y); ctx.stroke();
          ctx.fillText(lng.toFixed(decimals) + '°', x + 2, 10);
        }
        for (let lat = Math.ceil(se.lat / step) * step; lat <= nw.lat; lat += step) {
          const p = map.project([lat, 0], coords.z);
          const y = Math.round(p.y - origin[1]) + 0.5;
          ctx.beginPath(); ctx.moveTo(0, y); ctx.lineTo(size.x, y); ctx.stroke();
          ctx.fillText(lat.toFixed(decimals) + '°', 2, y - 2);
        }
        return tile;
      },
    });
    new Grid({ zIndex: 0 }).addTo(map);
    const tiles = document.body.dataset.tiles;
    if (tiles) {
      L.tileLayer(tiles, { maxZoom: 19, zIndex: 1, attribution: 'Map tiles: operator configured' }).addTo(map);
    }

    const resultLayer = L.layerGroup().addTo(map);
    const chargerLayer = L.layerGroup().addTo(map);
    const nearestLayer = L.layerGroup().addTo(map);
    const routeLayer = L.layerGroup().addTo(map);
    const hereLayer = L.layerGroup().addTo(map);

    // The power a filter reads: the station's own, or its best connector's.
  function bestPowerKw(s) {
    return Math.max(s.powerKw || 0, ...(s.connectorOffers || []).map((o) => o.powerKw || 0));
  }

  function listItem(list, text, onClick) {
      const li = document.createElement('li');
      li.textContent = text;
      if (onClick) li.addEventListener('click', onClick);
      list.appendChild(li);
      return li;
    }

    // Search as you type: completion, folding and typos on. A keystroke asks
    // at once unless a search is under way; then the latest text is asked
    // for when that answer is in. Only the answer to the latest text is shown.
    let searching = false;
    let pending = null;  // text typed since the search under way began
    let typedAt = 0;  // when the last keystroke came, for the timing shown to scripts
    async function search(query) {
      if (query.trim().length === 0) {
        $('results').replaceChildren();
        resultLayer.clearLayers();
        clearError();
        return;
      }
      try {
        const answer = await call(SEARCH, {
          query: query, limit: 10, completeLastToken: true, maxTypos: 1, foldAccents: true,
        });
        if (pending !== null) return;
        clearError();
        const list = $('results');
        list.replaceChildren();
        resultLayer.clearLayers();
        const hits = answer.hits || [];
        const bounds = [];
        hits.forEach((hit, i) => {
          const at = [hit.latitude || 0, hit.longitude || 0];
          bounds.push(at);
          L.marker(at, { title: hit.text }).bindPopup(hit.text).addTo(resultLayer);
          const li = listItem(list, hit.text, () => map.setView(at, Math.max(map.getZoom(), 13)));
          li.dataset.rank = String(i);
        });
        if (bounds.length) map.fitBounds(bounds, { maxZoom: 13, padding: [30, 30] });
        document.body.dataset.searchMs = (performance.now() - typedAt).toFixed(1);
        document.body.dataset.searched = query;
      } catch (err) {
        if (pending !== null) return;
        $('results').replaceChildren();
        resultLayer.clearLayers();
        showError(err.message);
        document.body.dataset.searched = query;
      }
    }
    async function searchLatest(value) {
      pending = value;
      if (searching) return;
      searching = true;
      while (pending !== null) {
        const query = pending;
        pending = null;
        await search(query);
      }
      searching = false;
    }
    $('query').addEventListener('input', (event) => {
      typedAt = performance.now();
      searchLatest(event.target.value);
    });

    // The chargers in view, again whenever the map has moved.
    let boxSeq = 0;
    async function chargersInView() {
      const seq = ++boxSeq;
      const b = map.getBounds();
      try {
        const answer = await call(BOX, {
          minLongitude: b.getWest(), minLatitude: b.getSouth(),
          maxLongitude: b.getEast(), maxLatitude: b.getNorth(), maxResults: BOX_MAX,
        });
        if (seq !== boxSeq) return;
        chargerLayer.clearLayers();
        const stations = answer.stations || [];
        for (const s of stations) {
          L.marker([s.latitude || 0, s.longitude || 0], {
            icon: L.divIcon({ className: 'charger-dot', iconSize: [10, 10] }),
            title: s.name,
          }).bindPopup(`${s.name} · ${s.powerKw || 0} kW`).addTo(chargerLayer);
        }
        $('box-count').textContent = stations.length >= BOX_MAX
          ? `${stations.length} shown (capped at ${BOX_MAX}; zoom in for all)`
          : `${stations.length} in view`;
        document.body.dataset.boxCount = String(stations.length);
      } catch (err) {
        if (seq === boxSeq) showError(err.message);
      }
    }
    map.on('moveend', chargersInView);

    // What is here.
    async function whatIsHere(at) {
      hereLayer.clearLayers();
      L.circleMarker(at, { radius: 6 }).addTo(hereLayer);
      const list = $('here');
      list.replaceChildren();
      try {
        const answer = await call(HERE, { 'point.latitude': at.lat, 'point.longitude': at.lng, limit: 5 });
        clearError();
        const places = answer.places || [];
        if (!places.length) listItem(list, 'Nothing indexed near here');
        for (const p of places) listItem(list, `${p.text} (${Math.round(p.distanceM || 0)} m)`);
      } catch (err) {
        showError(err.message);
      }
      document.body.dataset.here = String(list.children.length);
    }

    // Nearest chargers to a clicked point, with the power filter.
    let nearestPoint = null;
    async function nearest() {
      if (!nearestPoint) return;
      const list = $('nearest');
      nearestLayer.clearLayers();
      list.replaceChildren();
      try {
        const answer = await call(NEAREST, {
          'point.latitude': nearestPoint.lat, 'point.longitude': nearestPoint.lng,
          maxResults: 10, 'filter.minPowerKw': Number($('min-power').value) || 0,
        });
        clearError();
        for (const s of answer.stations || []) {
          L.marker([s.latitude || 0, s.longitude || 0], {
            icon: L.divIcon({ className: 'nearest-dot', iconSize: [12, 12] }), title: s.name,
          }).addTo(nearestLayer);
          listItem(list, `${s.name} · ${bestPowerKw(s)} kW · ${Math.round(s.distanceM || 0)} m`);
        }
      } catch (err) {
        showError(err.message);
      }
      document.body.dataset.nearest = String(list.children.length);
    }
    $('min-power').addEventListener('change', nearest);

    // A route drawn by clicks, and the chargers along it.
    const route = [];
    const routeLine = L.polyline([], { color: '#3050c0' });
    async function along() {
      const list = $('along');
      list.replaceChildren();
      if (route.length < 2) {
        showError('Add at least two route points first.');
        return;
      }
      try {
        const answer = await call(ALONG, null, {
          points: route.map((p) => ({ latitude: p.lat, longitude: p.lng })),
          maxResults: 50,
        });
        clearError();
        for (const s of answer.stations || []) {
          listItem(list, `${s.name} · ${Math.round((s.routeOffsetM || 0) / 1000)} km along`);
        }
      } catch (err) {
        showError(err.message);
      }
      document.body.dataset.along = String(list.children.length);
    }
    $('route-search').addEventListener('click', along);
    $('route-clear').addEventListener('click', () => {
      route.length = 0;
      routeLine.setLatLngs([]);
      routeLayer.clearLayers();
      $('along').replaceChildren();
    });

    map.on('click', (event) => {
      const at = event.latlng;
      const mode = $('click-mode').value;
      if (mode === 'route') {
        route.push(at);
        routeLine.setLatLngs(route);
        if (!routeLayer.hasLayer(routeLine)) routeLine.addTo(routeLayer);
        L.circleMarker(at, { radius: 4, color: '#3050c0' }).addTo(routeLayer);
      } else if (mode === 'nearest') {
        nearestPoint = at;
        nearest();
      } else {
        whatIsHere(at);
      }
    });

    // For scripts that drive the page.
    window.varnuMap = map;
    chargersInView();
    // Text typed before the map was ready.
    if ($('query').value) searchLatest($('query').value);
    document.body.dataset.readyMs = performance.now().toFixed(1);
    document.body.dataset.ready = 'true';
  }

  requestAnimationFrame(() => setTimeout(() => {
    loadLeaflet().then(start, (err) => showError(err.message));
  }, 0));
})();
