#pragma once
// A stand-in for the browser view: a bare vtable whose only working slot is
// PostWebMessageAsJson, which records the texts the program posts to the page.

#include <windows.h>

#include <string>
#include <vector>

#include "ui.h"
#include "wide-text.h"

class FakeView {
	// First member: the object is used as an interface pointer.
	void **vtable_;

public:
	FakeView()
	{
		static void *table[73];
		for (void *&slot : table)
			slot = (void *)&not_implemented;
		table[0] = (void *)&query_interface;
		table[1] = (void *)&add_ref;
		table[2] = (void *)&release;
		table[32] = (void *)&post_json;
		vtable_ = table;
	}

	void install() { ui_state().webview = reinterpret_cast<ICoreWebView2 *>(this); }
	void remove() { ui_state().webview = nullptr; }

	// The posted texts whose "type" is this one.
	std::vector<std::string> posts_of(const std::string &type) const
	{
		std::vector<std::string> found;
		for (const std::string &post : posts)
			if (post.find("\"type\":\"" + type + "\"") != std::string::npos)
				found.push_back(post);
		return found;
	}

	std::vector<std::string> posts;

private:
	static HRESULT STDMETHODCALLTYPE not_implemented(void *) { return E_NOTIMPL; }
	static HRESULT STDMETHODCALLTYPE query_interface(void *, REFIID, void **out)
	{
		*out = nullptr;
		return E_NOINTERFACE;
	}
	static ULONG STDMETHODCALLTYPE add_ref(void *) { return 1; }
	static ULONG STDMETHODCALLTYPE release(void *) { return 1; }
	static HRESULT STDMETHODCALLTYPE post_json(FakeView *self, LPCWSTR json)
	{
		// kiv_data_get_json may pretty-print: keep the text compact for the finds.
		std::string text;
		for (char c : wide_to_utf8(json))
			if (c != '\n' && c != ' ' && c != '\t')
				text += c;
		self->posts.push_back(text);
		return S_OK;
	}
};
