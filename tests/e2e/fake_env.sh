# Sourced by the scripts that start quil against the loopback stand-ins of
# tests/e2e/fake_services.mjs.
# use_fake_services <fake url>: every outside service quil talks to is the
# stand-in at that address, and no key or token of the environment
# reaches quil.
use_fake_services() {
  local fake_url="$1" signals_url="$1/signals"
  unset GOOGLE_CLIENT_ID GOOGLE_CLIENT_SECRET OPENAI_API_KEY ELEVENLABS_API_KEY GEMINI_API_KEY ANTHROPIC_API_KEY \
    SONIOX_API_KEY NOTION_INTEGRATION_TOKEN SLACK_WEBHOOK_URL QUIL_MEETING_NOTES_LLM QUIL_ASR_MODE \
    LINEAR_API_KEY HUBSPOT_TOKEN SALESFORCE_INSTANCE_URL SALESFORCE_CONSUMER_KEY SALESFORCE_CONSUMER_SECRET
  # Speech, notes models, live translation and the subtitles' recogniser.
  export QUIL_ELEVENLABS_BASE_URL="$fake_url" QUIL_OPENAI_BASE_URL="$fake_url" QUIL_GEMINI_BASE_URL="$fake_url"
  export QUIL_ANTHROPIC_BASE_URL="$fake_url"
  export QUIL_OPENAI_REALTIME_WS_URL="ws://${fake_url#http://}" QUIL_SONIOX_WS_URL="ws://${fake_url#http://}"
  # Voice typing's connection test reaches the stand-in's port.
  export QUIL_ELEVENLABS_WS_URL="${fake_url/http:/ws:}"
  # Notion, Google's sign-in and Drive, each under a path of its own.
  export QUIL_NOTION_BASE_URL="$fake_url/notion/v1"
  export QUIL_GOOGLE_AUTH_BASE_URL="$fake_url/google" QUIL_GOOGLE_OAUTH_BASE_URL="$fake_url/google" QUIL_GOOGLE_API_BASE_URL="$fake_url/google"
  # The backend's identity service (its public key as fake_services.mjs has it).
  export QUIL_SUPABASE_BASE_URL="$fake_url" SUPABASE_ANON_KEY="e2e-anon-key"
  # Linear and HubSpot; the Salesforce organisation's address is typed on the page.
  export QUIL_LINEAR_BASE_URL="$fake_url/linear" QUIL_HUBSPOT_BASE_URL="$fake_url/hubspot"
  # The Sentinel's topic crawl gathers over every source of the title's
  # vertical: all of them answer from the stand-in (those it does not serve
  # with a quick 404), so no crawl waits on the internet.
  export QUIL_ANILIST_BASE_URL="$signals_url/anilist" QUIL_JIKAN_BASE_URL="$signals_url/jikan"
  export QUIL_GOOGLE_NEWS_BASE_URL="$signals_url/gnews" QUIL_ANN_BASE_URL="$signals_url/ann"
  export QUIL_ANIMESUKI_BASE_URL="$signals_url/suki" QUIL_MAL_BASE_URL="$signals_url/mal"
  export QUIL_SHOP_BASE_URL="$signals_url/shop" QUIL_REDDIT_BASE_URL="$signals_url/rd"
  export QUIL_PULLPUSH_BASE_URL="$signals_url/pp" QUIL_YOUTUBE_BASE_URL="$signals_url/yt"
  export QUIL_TIKTOK_BASE_URL="$signals_url/tt" QUIL_WEB_SEARCH_BASE_URL="$signals_url/ddg"
  export QUIL_INSTAGRAM_BASE_URL="$signals_url/ig" QUIL_BLUESKY_BASE_URL="$signals_url/bsky"
  export QUIL_MASTODON_BASE_URL="$signals_url/masto" QUIL_THREADS_BASE_URL="$signals_url/th"
  export QUIL_TUMBLR_BASE_URL="$signals_url/tum" QUIL_FXTWITTER_BASE_URL="$signals_url/fx"
  export QUIL_NITTER_MIRRORS="$signals_url/nit"
  unset QUIL_ANILIST_TOKEN QUIL_SENTINEL_LOCAL_CRAWL REDDIT_CLIENT_ID REDDIT_CLIENT_SECRET YOUTUBE_API_KEY
  # Webhooks and the Salesforce organisation post to the same stand-in, on loopback.
  export QUIL_OUTBOUND_ALLOW_HOSTS="${fake_url#http://}"
}
